"""The profile lifecycle through the real program over its loopback IPC WebSocket, on a fresh
data folder: create a profile, lock, a wrong password, unlock, quit and restart, unlock again,
change the password, the duress password and the decoy it makes, the private file modes, malformed calls that still get an answer, and
SIGTERM with a page connected."""

import os
import signal
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halvo_ipc  # noqa: E402
from e2e_scaffold import PASSWORD, Checks, Programs  # noqa: E402

# This test's log lists only the failed checks.
check = Checks(show_passes=False)


def expect_ok(client, cmd, args=None):
    ok, value = client.call(cmd, args)
    check(ok, "%s should succeed, got %r" % (cmd, value))
    return value


def expect_code(client, cmd, args, code):
    ok, value = client.call(cmd, args)
    check(not ok and isinstance(value, dict) and value.get("code") == code,
          "%s should fail with %s, got %r" % (cmd, code, value))


def expect_close(client, after):
    """The next frame from the program is a close frame (it follows `after`)."""
    try:
        client.receive()
        check(False, "a close frame should follow " + after)
    except halvo_ipc.Closed:
        pass


def quit_program(program, client):
    ok, value = client.call("quit_app")
    check(ok and value is None, "quit_app answers null first, got %r" % (value,))
    expect_close(client, "quit_app")
    check(program.wait() == 0, "the program exits with 0 after quit_app")


def check_private_modes(data_dir):
    for root, dirs, files in os.walk(os.path.join(data_dir, "profiles")):
        for name in dirs:
            mode = stat.S_IMODE(os.stat(os.path.join(root, name)).st_mode)
            check(mode == 0o700, "folder %s is %o, not 700" % (name, mode))
        for name in files:
            mode = stat.S_IMODE(os.stat(os.path.join(root, name)).st_mode)
            check(mode == 0o600, "file %s is %o, not 600" % (name, mode))


def main(binary):
    os.umask(0o022)
    password = PASSWORD
    with Programs(binary, "halvo-e2e-") as programs:
        data_dir = programs.folder("data")
        program = programs.start("data")
        client = program.connect()
        profiles = expect_ok(client, "list_local_profiles")
        check(len(profiles) == 1, "a fresh data folder lists one profile: %r" % (profiles,))
        view = expect_ok(client, "create_local_profile",
                         {"displayName": "Alice", "masterPassword": password, "uiLocale": "en"})
        check(view and view["display_name"] == "Alice", "the new profile's view: %r" % (view,))
        status = expect_ok(client, "get_app_status")
        check(status["initialized"] and not status["locked"], "status after create: %r" % status)
        expect_ok(client, "lock_profile")
        expect_code(client, "get_my_profile", {}, "profile_locked")
        expect_code(client, "unlock_profile", {"masterPassword": "wrong"}, "wrong_password")
        expect_ok(client, "unlock_profile", {"masterPassword": password})
        expect_ok(client, "set_duress_password",
                  {"masterPassword": password, "duressPassword": "panic now"})
        expect_ok(client, "lock_profile")
        expect_code(client, "unlock_profile", {"masterPassword": "panic now"},
                    "duress_password_triggered")

        # Malformed calls that carry an id are answered; a long unknown name is cut.
        client.send_text('{"id":"s","cmd":"get_version_info"}')
        check(client.answer("s")[0] is False, "a call with a text id is answered")
        ok, error = client.call("x" * 100000)
        check(not ok and len(error) < 200, "an unknown name is echoed only in part")
        ok, error = client.call("unlock_profile", {"master_password": password})
        check(not ok and "missing required key masterPassword" in error,
              "a snake_case key is refused by name: %r" % (error,))
        quit_program(program, client)

        # The created profile is the active one after a restart and unlocks again.
        program = programs.start("data")
        client = program.connect()
        again = expect_ok(client, "unlock_profile", {"masterPassword": password})
        check(again and again["fingerprint"] == view["fingerprint"],
              "the same profile after a restart")
        listed = expect_ok(client, "list_local_profiles")
        check(len(listed) == 2 and listed[0]["active"], "two profiles, the used one first")
        expect_code(client, "change_master_password",
                    {"oldPassword": "wrong", "newPassword": "x"}, "wrong_password")
        expect_ok(client, "change_master_password",
                  {"oldPassword": password, "newPassword": "a new password"})
        expect_ok(client, "lock_profile")
        expect_code(client, "unlock_profile", {"masterPassword": password}, "wrong_password")
        expect_ok(client, "unlock_profile", {"masterPassword": "a new password"})

        # The duress password, as the unlock screen uses it: refused as a master password, then
        # the profile becomes a fresh decoy under the old name that the duress password opens.
        expect_ok(client, "lock_profile")
        expect_code(client, "unlock_profile", {"masterPassword": "panic now"},
                    "duress_password_triggered")
        decoy = expect_ok(client, "transform_to_decoy_profile", {"duressPassword": "panic now"})
        check(decoy and decoy["display_name"] == "Alice"
              and decoy["fingerprint"] != view["fingerprint"], "the decoy: %r" % (decoy,))
        expect_ok(client, "lock_profile")
        expect_code(client, "unlock_profile", {"masterPassword": "a new password"},
                    "wrong_password")
        expect_ok(client, "unlock_profile", {"masterPassword": "panic now"})
        quit_program(program, client)
        check_private_modes(data_dir)

        # SIGTERM with a page connected: the page gets a close frame and the program exits 0.
        program = programs.start("data")
        client = program.connect()
        expect_ok(client, "get_version_info")
        program.process.send_signal(signal.SIGTERM)
        expect_close(client, "SIGTERM")
        check(program.wait() == 0, "the program exits with 0 after SIGTERM")
    return check.exit_code("%d failures", "profile lifecycle e2e: ok")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
