package tarvane.io;

/**
 * Where a host object takes the PIN from when the library logs in to a token
 * on its behalf. The library copies the characters and never keeps the array;
 * the caller owns it and may clear it after the call that needed it.
 */
@FunctionalInterface
public interface PinSource {
    /** The PIN, or null to refuse the login. */
    char[] pin();
}
