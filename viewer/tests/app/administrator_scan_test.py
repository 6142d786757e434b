#!/usr/bin/python3
""""Open as administrator..." as a user meets it: the viewer runs as an
unprivileged user on a virtual X server, over a loop-mounted ext4 image
holding a directory only root may read. Its own scan cannot list the file
in there; a scan through the helper can, and a press on the file's box then
shows it. pkexec is replaced by a stand-in built into a test-only viewer:
the stand-in hands the directory to this test, which runs as root and
starts the helper. The user runs copies of the viewer and the stand-in and
writes its artefacts in directories of its own, since the build tree may
lie where only its owner can enter (a clone in a mode 0700 directory). Run
it under xvfb-run; it exits with 77 (skipped) where it cannot have root."""

import argparse
import os
import pwd
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import end_to_end_test as e2e

SKIPPED = 77
BLOCK = 4096
USER = "nobody"

ARGS = None
USER_VIEWER = None  # the copy of the viewer the user runs


class Fixture:
    """A 512 MiB ext4 image mounted where the user may look, with a public
    file and a directory of root's (mode 0700) holding the secret."""

    BLOCKS = (512 << 20) // BLOCK

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="shardlens-admin-")
        os.chmod(self.dir, 0o755)
        self.image = os.path.join(self.dir, "fs.img")
        self.mountpoint = os.path.join(self.dir, "mnt")
        self.mounted = False
        try:
            os.mkdir(self.mountpoint)
            with open(self.image, "wb") as f:
                f.truncate(self.BLOCKS * BLOCK)
            e2e.run(["mkfs.ext4", "-q", "-F", "-b", str(BLOCK), self.image])
            e2e.run(["mount", "-o", "loop", self.image, self.mountpoint])
            self.mounted = True
            os.chmod(self.mountpoint, 0o755)
            self.write(self.path("public.bin"), 1 << 20, 0o644)
            os.mkdir(self.path("private"), 0o700)
            for i in range(40):  # so the secret lies away from the first clusters
                self.write(self.path("private/filler-%d" % i), 4 << 20, 0o600)
            self.write(self.path("private/secret.bin"), 2 << 20, 0o600)
            os.sync()
            # Read as root now: the test reads them as the user.
            self.secret_block = self.first_block("private/secret.bin")
            self.public_block = self.first_block("public.bin")
        except BaseException:
            self.remove()
            raise

    def write(self, path, size, mode):
        with open(path, "wb") as f:
            f.write(b"\x42" * size)
            os.fsync(f.fileno())
        os.chmod(path, mode)

    def path(self, name):
        return os.path.join(self.mountpoint, name)

    def first_block(self, name):
        return e2e.Fixture.physical_blocks(self, name)[0][0]

    def remove(self):
        if self.mounted:
            subprocess.run(["umount", self.mountpoint])
        shutil.rmtree(self.dir, ignore_errors=True)


class UserSession:
    """A home, a session bus and the X display's cookie for USER, made by
    the test once it runs as that user, so the viewer and the accessibility
    bus the test reads it through are all the user's."""

    def __init__(self, home):
        self.home = home
        self.env = {"PATH": "/usr/bin:/bin", "HOME": home, "DISPLAY": os.environ["DISPLAY"],
                    "LANG": "C.UTF-8", "USER": USER, "SHARDLENS_E2E_RUN": secrets.token_hex(8)}
        # The sanitizer build's settings (leak suppressions) reach the viewer.
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        if os.path.exists(os.path.join(home, "Xauthority")):
            self.env["XAUTHORITY"] = os.path.join(home, "Xauthority")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env,
                                    text=True, cwd=home)
        address = self.bus.stdout.readline().strip()
        self.bus.stdout.close()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ.clear()
        os.environ.update(self.env)

    def end(self):
        self.bus.terminate()
        self.bus.wait()
        e2e.end_marked(self.env["SHARDLENS_E2E_RUN"])  # the accessibility bus


def make_user_home():
    """A home for USER holding a copy of the X display's cookie."""
    account = pwd.getpwnam(USER)
    home = tempfile.mkdtemp(prefix="shardlens-home-")
    os.chown(home, account.pw_uid, account.pw_gid)
    cookie = os.environ.get("XAUTHORITY")
    if cookie:
        copy = os.path.join(home, "Xauthority")
        shutil.copy(cookie, copy)
        os.chown(copy, account.pw_uid, account.pw_gid)
    return home


def become_user():
    account = pwd.getpwnam(USER)
    os.setgroups([])
    os.setgid(account.pw_gid)
    os.setuid(account.pw_uid)


class Relay:
    """The root side of the stand-in for pkexec: takes each directory the
    stand-in asks for and streams the helper's output of it back."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="shardlens-relay-")
        os.chmod(self.dir, 0o755)
        self.request = os.path.join(self.dir, "request")
        self.response = os.path.join(self.dir, "response")
        os.mkfifo(self.request, 0o622)
        os.mkfifo(self.response, 0o644)
        os.chmod(self.request, 0o622)
        launcher = os.path.join(self.dir, "relay-pkexec")  # where the viewer looks for it
        shutil.copy(ARGS.launcher, launcher)
        os.chmod(launcher, 0o755)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            with open(self.request) as request:
                directory = request.readline().rstrip("\n")
            with open(self.response, "wb") as response:
                subprocess.run([ARGS.helper, directory], stdout=response, stderr=subprocess.DEVNULL)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class UserProgram(e2e.Program):
    """The test-only viewer, run as USER."""

    def __init__(self, args, name, session, relay):
        self.name = name
        self.log_path = os.path.join(ARGS.artifacts, name + ".log")
        self.log = open(self.log_path, "wb")
        env = dict(session.env, SHARDLENS_RELAY_DIR=relay.dir)
        self.process = subprocess.Popen([USER_VIEWER] + args, env=env, stdout=self.log, stderr=self.log,
                                        cwd=session.home)
        self.window = e2e.wait_for("the window of " + name, self.find_window)
        self.frame = e2e.wait_for("the accessible frame", self.find_frame)


class AdministratorScan(unittest.TestCase):
    def names_in_cluster(self, program, grid, cluster):
        program.click(*grid.box_centre(cluster))
        e2e.wait_for("status of cluster %d" % cluster,
                     lambda: program.status_text().startswith("Cluster %d," % cluster))
        return {(row[3], row[2]) for row in program.rows()}

    def test_sees_what_the_user_cannot_read(self):
        program = UserProgram([FIXTURE.mountpoint], "as-user", SESSION, RELAY)
        self.addCleanup(program.stop)
        grid = e2e.Map(program)
        program.click(*grid.box_centre(0))
        cluster_blocks = int(e2e.wait_for("the status bar",
                                          lambda: e2e.STATUS.match(program.status_text())).group(2))
        secret = FIXTURE.secret_block // cluster_blocks
        public = FIXTURE.public_block // cluster_blocks
        self.assertNotEqual(secret, public)
        secret_row = (FIXTURE.path("private"), "secret.bin")

        # As the user: the public file is there, the secret is not.
        self.assertIn((FIXTURE.mountpoint, "public.bin"), self.names_in_cluster(program, grid, public))
        self.assertNotIn(secret_row, self.names_in_cluster(program, grid, secret))

        program.menu("Shardlens", "Open as administrator...")
        title = "Select directory or mount point to scan as administrator"
        dialog = e2e.wait_for("the folder dialog", lambda: e2e.find_dialog(program, title))
        # The dialog opens on the tree shown, which OK takes.
        ok = e2e.wait_for("OK in the dialog", lambda: e2e.pyatspi.findDescendant(
            dialog, lambda a: a is not None and a.getRoleName() == "push button" and a.name == "OK"))
        e2e.wait_for("OK to take the folder shown", lambda: ok.getState().contains(e2e.pyatspi.STATE_SENSITIVE))
        program.screenshot("administrator-dialog")
        program.click_accessible(ok)
        e2e.wait_for("the folder dialog to close", lambda: e2e.find_dialog(program, title) is None)

        # Through the helper the secret is in its box, with the directory
        # the user could not open.
        try:
            e2e.wait_for("the secret in its cluster",
                         lambda: secret_row in self.names_in_cluster(program, grid, secret), timeout=30)
        except AssertionError as failure:
            program.screenshot("administrator-scan-failed")
            raise AssertionError("%s; status line %r; rows %r; log:\n%s" % (
                failure, program.status_text(), sorted(program.rows())[:20], program.log_text())) from None
        program.screenshot("administrator-scan")
        self.assertEqual(program.title(), "shardlens - " + FIXTURE.mountpoint)
        self.assertIn((FIXTURE.mountpoint, "public.bin"), self.names_in_cluster(program, grid, public))
        program.menu("Shardlens", "Quit")
        self.assertEqual(program.wait_exit(), 0)
        log = program.log_text()
        self.assertNotIn("-CRITICAL", log, log)


def main():
    global ARGS, FIXTURE, SESSION, RELAY
    parser = argparse.ArgumentParser()
    parser.add_argument("--viewer", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.artifacts, exist_ok=True)
    e2e.ARGS = ARGS

    unmet = e2e.unmet_needs("the administrator scan test mounts an image and runs a user's viewer; it needs root")
    if unmet is not None:
        return unmet
    try:
        pwd.getpwnam(USER)
    except KeyError:
        print("skipped: no user %s to run the viewer as" % USER)
        return SKIPPED
    try:
        import pyatspi  # noqa: F401  (imported again, as the user)
    except ImportError:
        print("skipped: python3-pyatspi is not installed")
        return SKIPPED

    # As root: the image, the relay and the user's home; then the tests run
    # as the user in a child, so that the viewer, its bus and the reading
    # of its widgets are all the user's, while the relay serves as root.
    FIXTURE = Fixture()
    RELAY = Relay()
    home = make_user_home()
    reachable = users_own_directory("shardlens-admin-programs-", 0o755)
    user_artifacts = users_own_directory("shardlens-admin-artifacts-", 0o700)
    try:
        global USER_VIEWER
        USER_VIEWER = os.path.join(reachable, os.path.basename(ARGS.viewer))
        shutil.copy(ARGS.viewer, USER_VIEWER)
        os.chmod(USER_VIEWER, 0o755)
        reachable_suppressions(reachable)
        sys.stdout.flush()
        child = os.fork()
        if child == 0:
            ARGS.artifacts = user_artifacts
            os._exit(run_as_user(home, rest))
        status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
    finally:
        for name in os.listdir(user_artifacts):
            shutil.copy(os.path.join(user_artifacts, name), ARGS.artifacts)
        FIXTURE.remove()
        RELAY.remove()
        for path in (home, reachable, user_artifacts):
            shutil.rmtree(path, ignore_errors=True)
    return status


def reachable_suppressions(directory):
    """The sanitizer build names its suppression files in the source tree:
    copies of them in `directory`, which the user can read, take their place
    in the options the viewer is run with."""
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        options = os.environ.get(name)
        if not options:
            continue
        parts = []
        for part in options.split(":"):
            if part.startswith("suppressions="):
                copy = os.path.join(directory, name.lower() + ".supp")
                shutil.copy(part[len("suppressions="):], copy)
                os.chmod(copy, 0o644)
                part = "suppressions=" + copy
            parts.append(part)
        os.environ[name] = ":".join(parts)


def users_own_directory(prefix, mode):
    """A new directory below the temporary one, the user's, with `mode`."""
    account = pwd.getpwnam(USER)
    path = tempfile.mkdtemp(prefix=prefix)
    os.chown(path, account.pw_uid, account.pw_gid)
    os.chmod(path, mode)
    return path


def run_as_user(home, rest):
    global SESSION
    code = 1
    try:
        become_user()
        os.chdir(home)  # the build tree the test started in may be closed to the user
        SESSION = UserSession(home)
        try:
            import pyatspi as atspi_module
            e2e.pyatspi = atspi_module
            result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
            code = 0 if result.wasSuccessful() else 1
        finally:
            SESSION.end()
    except BaseException as error:
        print("the test as %s failed: %r" % (USER, error))
    sys.stdout.flush()
    sys.stderr.flush()
    return code


if __name__ == "__main__":
    sys.exit(main())
