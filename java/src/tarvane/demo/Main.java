package tarvane.demo;

/**
 * The library's main job, run in a real JVM: loads libvorna.so, whose
 * initialiser starts the library, and leaves the JVM so that its finaliser
 * stops it again.
 */
public final class Main {
    private Main() {}

    public static void main(String[] args) {
        System.loadLibrary("vorna");
        System.out.println("libvorna loaded from " + System.getProperty("java.library.path")
                + ": the library started; it stops when the JVM exits.");
        System.out.println("No natives are offered yet: nothing further to do.");
    }
}
