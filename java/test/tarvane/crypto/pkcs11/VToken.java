package tarvane.crypto.pkcs11;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodType;
import jdk.incubator.foreign.CLinker;
import jdk.incubator.foreign.FunctionDescriptor;
import jdk.incubator.foreign.MemoryAddress;
import jdk.incubator.foreign.MemorySegment;
import jdk.incubator.foreign.ResourceScope;
import jdk.incubator.foreign.SymbolLookup;

/**
 * The test token's control entry point, called in a child JVM through the
 * foreign-function module. The module is loaded by its path first, so that
 * the library's later load of "libvtoken.so" gets this same copy.
 */
final class VToken {
    private static MethodHandle control;

    private VToken() {}

    private static synchronized MethodHandle handle() {
        if (control == null) {
            System.load(System.getProperty("vorna.vtoken"));
            control = CLinker.getInstance().downcallHandle(
                    SymbolLookup.loaderLookup().lookup("vtoken_control").orElseThrow(),
                    MethodType.methodType(long.class, MemoryAddress.class, MemoryAddress.class, long.class),
                    FunctionDescriptor.of(CLinker.C_LONG, CLinker.C_POINTER, CLinker.C_POINTER, CLinker.C_LONG));
        }
        return control;
    }

    /** Loads the module before the library does. */
    static void load() {
        handle();
    }

    /** Runs control commands; the answer of the last query ("" for none). */
    static String control(String commands) {
        try (ResourceScope scope = ResourceScope.newConfinedScope()) {
            MemorySegment cmd = CLinker.toCString(commands, scope);
            MemorySegment reply = MemorySegment.allocateNative(256, scope);
            long rv = (long) handle().invokeExact(cmd.address(), reply.address(), 256L);
            if (rv != 0) throw new IllegalStateException("vtoken_control(" + commands + "): 0x" + Long.toHexString(rv));
            return CLinker.toJavaString(reply);
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable t) {
            throw new IllegalStateException(t);
        }
    }

    static long calls(String function) {
        return Long.parseLong(control("calls " + function));
    }
}
