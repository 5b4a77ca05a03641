String s = "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдеёжзийклмнопрстуфхцчшщъыьэюя Hi-1";
for (String[] p : new String[][]{{"windows-1251","cp1251"},{"KOI8-R","koi8r"},{"IBM866","cp866"},{"UTF-16BE","ucs2be"},{"UTF-8","utf8"}}) java.nio.file.Files.write(java.nio.file.Path.of("letters." + p[1]), s.getBytes(p[0]));
/exit
