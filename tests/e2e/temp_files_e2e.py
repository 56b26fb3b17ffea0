"""Temp files of backups and uploads in the real program over its loopback IPC WebSocket: a
backup exported for the page and an import temp file are gone after the lock; what a killed
program left (the partial file of an export cut off midway, a finished temp export, an upload)
is gone after the next start, in the active profile and in another one; a temp export made
before quit_app is gone after the exit."""

import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_scaffold import PASSWORD, Programs, check, create_profile, expect_ok, wait_for  # noqa: E402

TEMP_FOLDERS = ("backup-export-temp", "attachment-upload-temp")


def leftovers(data_dir):
    """Every file in a temp folder of any profile of the data folder."""
    found = []
    for folder in TEMP_FOLDERS:
        found += glob.glob(os.path.join(data_dir, "profiles", "*", folder, "*"))
    return sorted(found)


def plant(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(b"\0" * size)


def main(binary):
    with Programs(binary, "halvo-e2e-") as programs:
        data_dir = programs.folder("data")
        program = programs.start("data")
        client = program.connect()
        create_profile(client, "Alice")
        exported = expect_ok(client, "export_backup_temp_file",
                             {"backupPassword": "bk pass", "backupKind": "full"})
        check(exported and os.path.isfile(exported), "the temp export is a file: %r" % (exported,))
        imported = expect_ok(client, "create_backup_import_temp_file")
        plant(imported, 4096)
        check(len(leftovers(data_dir)) == 2, "two temp files before the lock: %r"
              % (leftovers(data_dir),))
        expect_ok(client, "lock_profile")
        check(leftovers(data_dir) == [], "nothing left after the lock: %r" % (leftovers(data_dir),))

        # What a program killed during an export leaves, here and in a second profile.
        expect_ok(client, "unlock_profile", {"masterPassword": PASSWORD})
        active = os.path.dirname(os.path.dirname(exported))
        profiles = os.path.dirname(active)
        other = os.path.join(profiles, "5e0f7d3a-8c1b-4f6e-b2a4-7d9e0c3b1a22")
        exported = expect_ok(client, "export_backup_temp_file",
                             {"backupPassword": "bk pass", "backupKind": "full"})
        plant(exported + ".partial-6c1f0d4e-2b7a-4c9e-8f3d-1a2b3c4d5e6f", 16 * 1024 * 1024)
        plant(os.path.join(active, "attachment-upload-temp", "u-1"), 4096)
        plant(os.path.join(other, "backup-export-temp", "x.hmb.partial-1"), 4096)
        program.process.kill()
        program.process.wait()
        check(len(leftovers(data_dir)) == 4, "four leftovers after the kill: %r"
              % (leftovers(data_dir),))
        program = programs.start("data")
        client = program.connect()
        check(wait_for(lambda: leftovers(data_dir) == [], 30),
              "nothing left after the next start: %r" % (leftovers(data_dir),))

        expect_ok(client, "unlock_profile", {"masterPassword": PASSWORD})
        expect_ok(client, "export_backup_temp_file",
                  {"backupPassword": "bk pass", "backupKind": "full"})
        ok, _ = client.call("quit_app")
        check(ok, "quit_app answers")
        check(program.wait() == 0, "the program exits with 0")
        check(leftovers(data_dir) == [], "nothing left after the exit: %r" % (leftovers(data_dir),))
    return check.exit_code("%d failures", "temp files e2e: ok")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
