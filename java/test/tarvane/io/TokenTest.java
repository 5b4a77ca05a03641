package tarvane.io;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;

/** Presence and logout on a SoftHSM2 token, in child JVMs that get its configuration. */
class TokenTest {
    @Test
    void presenceAndLogout() throws Exception {
        try (SoftHsm hsm = SoftHsm.make()) {
            String slot9 = "pkcs119:\\softhsm2";
            ChildJvm c = ChildJvm.run(hsm.env, List.of(),
                    "inserted", SoftHsm.PATH, "inserted", hsm.dir.toString(), "inserted", slot9,
                    "logout", hsm.dir.toString(), "logout", SoftHsm.PATH);
            assertEquals(List.of("inserted true", "inserted false", "inserted false", "logout true", "logout true"),
                    c.out.lines().toList());
            // Presence resets the token error: a missing slot prints none.
            assertFalse(c.err.contains("token error:"), c.err);
        }
    }

    @Test
    void logoutOnMissingSlotPrintsTheTokenError() throws Exception {
        try (SoftHsm hsm = SoftHsm.make()) {
            ChildJvm c = ChildJvm.run(hsm.env, List.of(), "logout", "pkcs119:\\softhsm2");
            assertEquals("logout false\n", c.out);
            assertTrue(c.err.contains("token error: 0xe0\n"), c.err);
            assertTrue(c.err.lines().anyMatch(l -> l.contains(":tokenLogout:internal error:")), c.err);
        }
    }
}
