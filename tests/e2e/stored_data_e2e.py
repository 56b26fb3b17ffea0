"""Stored texts and damaged profile files through the real program over its loopback IPC
WebSocket, on a fresh data folder: over-long names are refused before anything is stored,
unknown chat and consent request ids are errors, a damaged "profiles.json" is rebuilt from the
profile folders (the damaged file kept beside it), and an emptied profile database is an error,
never a new empty profile."""

import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import PASSWORD, Checks, Programs  # noqa: E402

UNKNOWN_ID = "00000000-0000-4000-8000-000000000000"
# This test's log lists only the failed checks.
check = Checks(show_passes=False)


def expect_ok(client, cmd, args=None):
    ok, value = client.call(cmd, args)
    check(ok, "%s should succeed, got %r" % (cmd, str(value)[:200]))
    return value


def expect_error(client, cmd, args, code, text=None):
    ok, value = client.call(cmd, args)
    good = not ok and isinstance(value, dict) and value.get("code") == code
    if good and text is not None:
        good = text in value.get("message", "")
    check(good, "%s should fail with %s %r, got %r" % (cmd, code, text, str(value)[:200]))


def quit_program(program, client):
    client.call("quit_app")
    check(program.wait() == 0, "the program exits with 0 after quit_app")


def main(binary):
    long_name = "N" * (1 << 20)
    too_long = "display name is too long (at most 64 characters)"
    with Programs(binary, "halvo-e2e-stored-") as programs:
        data_dir = programs.folder("data")
        registry = os.path.join(data_dir, "profiles.json")
        program = programs.start("data")
        client = program.connect()
        expect_error(client, "create_local_profile",
                     {"displayName": long_name, "masterPassword": PASSWORD, "uiLocale": "en"},
                     "internal", too_long)
        check(len(expect_ok(client, "list_local_profiles")) == 1,
              "a refused name registers no profile")
        check(os.path.getsize(registry) < 4096, "profiles.json stays small")
        expect_ok(client, "init_profile",
                  {"displayName": "Alice", "masterPassword": PASSWORD, "uiLocale": "en"})
        expect_error(client, "rename_profile", {"displayName": long_name}, "internal", too_long)
        status = expect_ok(client, "get_app_status")
        check(status and status["profile_display_name"] == "Alice", "the name is kept")

        for cmd, args in (("get_chat_messages", {"chatId": UNKNOWN_ID}),
                          ("send_message", {"chatId": UNKNOWN_ID, "text": "t"}),
                          ("mark_chat_opened", {"chatId": UNKNOWN_ID})):
            expect_error(client, cmd, args, "chat_not_found")
        expect_error(client, "respond_chat_restore_consent",
                     {"requestId": UNKNOWN_ID, "allow": True}, "internal",
                     "no pending chat restore request")
        quit_program(program, client)

        # A registry cut short: the profile is found again in its folder and unlocks.
        with open(registry, "rb") as f:
            text = f.read()
        damaged = text[: len(text) // 2]
        with open(registry, "wb") as f:
            f.write(damaged)
        program = programs.start("data")
        client = program.connect()
        listed = expect_ok(client, "list_local_profiles") or []
        check(len(listed) == 1 and listed[0]["display_name"] == "Alice" and listed[0]["active"],
              "the rebuilt registry lists the profile: %r" % (listed,))
        view = expect_ok(client, "unlock_profile", {"masterPassword": PASSWORD})
        check(view and view["display_name"] == "Alice", "the profile unlocks after the rebuild")
        kept = glob.glob(registry + ".damaged-*")
        check(len(kept) == 1 and open(kept[0], "rb").read() == damaged,
              "the damaged file is kept beside the registry: %r" % (kept,))
        quit_program(program, client)

        # An emptied database: an error at status and unlock, and the file stays as it is.
        folder = os.path.join(data_dir, "profiles", listed[0]["id"])
        database = os.path.join(folder, "halvo.sqlite3")
        for suffix in ("-wal", "-shm"):
            if os.path.exists(database + suffix):
                os.remove(database + suffix)
        open(database, "wb").close()
        program = programs.start("data")
        client = program.connect()
        empty = "profile database is empty (0 bytes)"
        expect_error(client, "get_app_status", {}, "internal", empty)
        expect_error(client, "unlock_profile", {"masterPassword": PASSWORD}, "internal", empty)
        expect_error(client, "init_profile",
                     {"displayName": "Mallory", "masterPassword": "x", "uiLocale": "en"},
                     "internal", empty)
        quit_program(program, client)
        check(os.path.getsize(database) == 0, "the emptied database is left as it was")
    return check.exit_code("%d failures", "stored data e2e: ok")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
