#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""shardlens as a user meets it: a real window on a virtual X server, driven
with the pointer (xdotool), read back through the accessibility bus (AT-SPI)
and through screenshots, on a loop-mounted ext4 image holding fragmented and
unfragmented files. Run it under xvfb-run; it needs root for the mount and
exits with 77 (skipped) where it cannot have one."""

import argparse
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SKIPPED = 77
BLOCK = 4096
PITCH = 7  # boxes are 6 pixels with a 1-pixel gap

FULL_RED = (204, 0, 0)
FULL_BLUE = (0, 0, 204)
DIMMED_CELLS = [(255, 255, 255), (240, 179, 179), (179, 179, 240),  # free, fragmented, not
                (221, 198, 228), (224, 213, 194)]  # the file system's metadata, in use by no listed file
DIMMED_BACK = (198, 198, 198)
NORMAL_BACK = (64, 64, 64)
WHITE = (255, 255, 255)

ARGS = None
FIXTURE = None
SESSION = None


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw).stdout


def pointer_position():
    out = run(["xdotool", "getmouselocation", "--shell"])
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"])


def move_pointer(x, y):
    """Moves the pointer to (x, y) and waits until it is there. xdotool's
    --sync waits for the pointer to move, so for a pointer already there it
    waits in vain for about 15 s: such a move is left out."""
    if pointer_position() != (x, y):
        run(["xdotool", "mousemove", "--sync", str(x), str(y)])


def wait_for(what, probe, timeout=15.0):
    """Polls `probe` until it returns something true; fails with `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def close(a, b, slack=2):
    return all(abs(x - y) <= slack for x, y in zip(a, b))


class Fixture:
    """A 4 GiB sparse ext4 image, loop-mounted on a directory whose name
    holds a space, with two interleaved (fragmented) files, one written in
    one go, one whose name is not UTF-8, and small files in top-level
    directories, which ext4 spreads over the device."""

    SPREAD = ["spread-%d/small.bin" % i for i in range(8)]
    BLOCKS = (4 << 30) // BLOCK

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="shardlens-e2e-")
        self.image = os.path.join(self.dir, "fs.img")
        self.mountpoint = os.path.join(self.dir, "fixture mount")
        self.mounted = False
        try:
            self.create()
        except BaseException:
            self.remove()
            raise

    def create(self):
        os.mkdir(self.mountpoint)
        with open(self.image, "wb") as f:
            f.truncate(self.BLOCKS * BLOCK)
        run(["mkfs.ext4", "-q", "-F", "-b", str(BLOCK), self.image])
        # util-linux attaches the loop device with autoclear: unmounting
        # detaches it.
        run(["mount", "-o", "loop", self.image, self.mountpoint])
        self.mounted = True
        self.write_files()

    def write_files(self):
        chunk = b"\x5a" * (16 << 10)
        a = open(self.path("interleaved-a.bin"), "wb")
        b = open(self.path("interleaved-b.bin"), "wb")
        for _ in range(64):
            for f in (a, b):
                f.write(chunk)
                f.flush()
                os.fsync(f.fileno())
        a.close()
        b.close()
        with open(self.path("contiguous.bin"), "wb") as f:
            f.write(b"\xa5" * (8 << 20))
            os.fsync(f.fileno())
        for name in self.SPREAD:
            os.mkdir(os.path.dirname(self.path(name)))
            with open(self.path(name), "wb") as f:
                f.write(b"s" * (64 << 10))
                os.fsync(f.fileno())
        with open(os.fsencode(self.mountpoint) + b"/caf\xe9.bin", "wb") as f:
            f.write(b"x" * 10000)
            os.fsync(f.fileno())
        os.sync()

    def path(self, name):
        return os.path.join(self.mountpoint, name)

    def runs(self, name):
        """(logical, physical, length) of each extent, in blocks, as filefrag -v lists them."""
        out = run(["filefrag", "-v", "-b%d" % BLOCK, self.path(name)])
        runs = []
        for line in out.splitlines():
            m = re.match(r"\s*\d+:\s*(\d+)\.\.\s*\d+:\s*(\d+)\.\.\s*\d+:\s*(\d+):", line)
            if m:
                runs.append(tuple(int(g) for g in m.groups()))
        return runs

    def physical_blocks(self, name):
        """(first, last) physical block of each extent, read by filefrag."""
        out = run(["filefrag", "-v", "-b%d" % BLOCK, self.path(name)])
        runs = []
        for line in out.splitlines():
            m = re.match(r"\s*\d+:\s*\d+\.\.\s*\d+:\s*(\d+)\.\.\s*(\d+):", line)
            if m:
                runs.append((int(m.group(1)), int(m.group(2))))
        return runs

    def remove(self):
        if self.mounted:
            subprocess.run(["umount", self.mountpoint])
        shutil.rmtree(self.dir, ignore_errors=True)


class Session:
    """A session bus of the test's own, so AT-SPI can read the program's
    widgets. Everything the bus starts carries a marker in its environment
    and is ended with it, since those services do not always leave with the
    bus."""

    def __init__(self):
        self.marker = secrets.token_hex(8)
        # A configuration directory of the session's own: the window
        # remembers its size there, and its past scans below it, and no
        # test run may meet another's.
        self.config = tempfile.mkdtemp(prefix="shardlens-e2e-config-")
        self.env = dict(os.environ, SHARDLENS_E2E_RUN=self.marker, XDG_CONFIG_HOME=self.config,
                        XDG_STATE_HOME=os.path.join(self.config, "state"))
        self.env.pop("NO_AT_BRIDGE", None)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
        address = self.bus.stdout.readline().strip()
        self.bus.stdout.close()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address

    def end(self):
        self.bus.terminate()
        self.bus.wait()
        shutil.rmtree(self.config, ignore_errors=True)
        end_marked(self.marker)


def end_marked(marker):
    """Ends what a test's bus started: the processes whose environment
    carries SHARDLENS_E2E_RUN=marker."""
    needle = ("SHARDLENS_E2E_RUN=" + marker).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle in f.read().split(b"\0"):
                    os.kill(int(pid), signal.SIGTERM)
        except OSError:
            pass


class Program:
    """One run of shardlens in the test's session."""

    def __init__(self, args, name, cwd=None, config=None):
        self.name = name
        self.log_path = os.path.join(ARGS.artifacts, name + ".log")
        self.log = open(self.log_path, "wb")
        # Each run remembers its window in a directory of its own unless it
        # is handed one to share.
        self.config = config or tempfile.mkdtemp(prefix="config-", dir=SESSION.config)
        env = dict(SESSION.env, XDG_CONFIG_HOME=self.config)
        self.process = subprocess.Popen([ARGS.shardlens] + args, env=env, stdout=self.log, stderr=self.log, cwd=cwd)
        self.window = wait_for("the window of " + name, self.find_window)
        self.frame = wait_for("the accessible frame", self.find_frame)

    # --- finding things -------------------------------------------------
    def find_window(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid), "--name", "shardlens"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
        return out[0] if out else None

    def find_frame(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None or app.get_process_id() != self.process.pid:
                continue
            for child in app:
                if child is not None and child.getRoleName() == "frame":
                    return child
        return None

    def find(self, role, name=None, root=None):
        def match(a):
            return a is not None and a.getRoleName() == role and (name is None or a.name == name)
        return pyatspi.findDescendant(root or self.frame, match, True)

    def title(self):
        return run(["xdotool", "getwindowname", self.window]).strip()

    def extents(self, accessible):
        e = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height

    def status_text(self):
        return self.find("status bar").name

    def dialog(self, title):
        return wait_for("the dialog " + title, lambda: find_dialog(self, title))

    def table_rows(self, root, columns):
        table = pyatspi.findDescendant(root, lambda a: a is not None and a.getRoleName() == "table").queryTable()
        return [tuple(table.getAccessibleAt(r, c).name for c in range(columns)) for r in range(table.nRows)]

    def key(self, *keys):
        run(["xdotool", "key", "--clearmodifiers"] + list(keys))
        time.sleep(0.3)

    def rows(self):
        """The file list, one tuple of six cell texts per row, top to bottom."""
        table = self.find("table").queryTable()
        return [tuple(table.getAccessibleAt(r, c).name for c in range(6)) for r in range(table.nRows)]

    # --- acting as a user -----------------------------------------------
    def click(self, x, y, button=1):
        move_pointer(x, y)
        run(["xdotool", "click", str(button)])
        time.sleep(0.3)

    def click_accessible(self, accessible):
        x, y, w, h = self.extents(accessible)
        self.click(x + w // 2, y + h // 2)

    def menu(self, menu_name, item_name):
        self.click_accessible(self.find("menu", menu_name))
        item = self.find("menu item", item_name)
        wait_for(item_name + " on screen", lambda: self.extents(item)[0] >= 0)
        self.click_accessible(item)

    def screenshot(self, name, ready=lambda pixels: True):
        """The screen as a PNG artefact and as pixels, retaken until `ready`
        holds (the redraw may still be queued) or a few seconds pass."""
        png = os.path.join(ARGS.artifacts, name + ".png")
        deadline = time.monotonic() + 5
        while True:
            run(["import", "-window", "root", png])
            pixels = Pixels(run_bytes(["convert", png, "-depth", "8", "ppm:-"]))
            if ready(pixels) or time.monotonic() > deadline:
                return png, pixels
            time.sleep(0.2)

    # --- ending ---------------------------------------------------------
    def wait_exit(self, timeout=15):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.log.close()

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def merge_touching(runs):
    """Joins runs that continue each other on the device."""
    merged = []
    for first, last in runs:
        if merged and merged[-1][1] + 1 == first:
            merged[-1] = (merged[-1][0], last)
        else:
            merged.append((first, last))
    return merged


def size_text(count):
    """A byte count as the viewer shows it in the C locale."""
    for shift, suffix in ((40, "TiB"), (30, "GiB"), (20, "MiB"), (10, "kiB")):
        if count >= 1 << shift:
            return "%.1f %s" % (count / (1 << shift), suffix)
    return "%d B" % count


def run_bytes(cmd):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout


class Pixels:
    def __init__(self, ppm):
        parts = ppm.split(maxsplit=4)
        assert parts[0] == b"P6", "not a binary PPM"
        self.width, self.height = int(parts[1]), int(parts[2])
        self.data = parts[4]

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])


class Map:
    """Where the boxes are: the drawing area's position and the number of
    columns the widget lays out."""

    def __init__(self, program):
        x, y, w, h = program.extents(program.find("drawing area"))
        self.x, self.y, self.width, self.height = x, y, w, h
        # The drawing area is the box less the scrollbar, so its width
        # gives the columns in both layouts.
        self.columns = max(1, (w - 1) // PITCH)

    @staticmethod
    def settled(program):
        """The map once its layout stays put: the first scan fits the map to
        the window's first sizes, which may take a few allocations."""
        last = None
        def stable():
            nonlocal last
            now = Map(program)
            same = last is not None and (now.x, now.y, now.width, now.height) == (last.x, last.y, last.width, last.height)
            last = now
            time.sleep(0.2)
            return now if same else None
        return wait_for("a settled map", stable)

    def box_centre(self, cluster):
        row, column = divmod(cluster, self.columns)
        return self.x + PITCH * column + 3, self.y + PITCH * row + 3

    def gap_below(self, cluster):
        row, column = divmod(cluster, self.columns)
        return self.x + PITCH * column + 3, self.y + PITCH * row + 6


STATUS = re.compile(r"^Cluster (\d+), (\d+) block\(s\) in cluster \((.+)\)$")
SUMMARY = re.compile(r"^Scanned .+ in [0-9.,]+ s\. (\d+) entries: (\d+) files \((.+)\), (\d+) directories; (\d+) fragmented \((.+)%\) "
                     r"holding .+ \((.+)% of the data\), (\d+) fragmented directories; "
                     r"runs per file: median (\d+), largest (\d+)$")


def fixture_counts():
    """Entries, regular files and directories of the fixture tree."""
    files, dirs = 0, 1
    for _, dirnames, filenames in os.walk(os.fsencode(FIXTURE.mountpoint)):
        dirs += len(dirnames)
        files += len(filenames)
    return files + dirs, files, dirs


class EndToEnd(unittest.TestCase):
    def start(self, args, name, cwd=None, config=None):
        program = Program(args, name, cwd, config)
        self.addCleanup(program.stop)
        return program

    def quit(self, program):
        program.menu("Shardlens", "Quit")
        self.assertEqual(program.wait_exit(), 0, "Quit ends the process with status 0")
        log = program.log_text()
        self.assertNotIn("-WARNING", log, log)
        self.assertNotIn("-CRITICAL", log, log)

    def test_press_select_views_restore_quit(self):
        program = self.start([FIXTURE.mountpoint], "fixture")
        self.assertEqual(program.title(), "shardlens - " + FIXTURE.mountpoint)
        grid = Map.settled(program)

        # A first press tells the cluster size in blocks.
        program.click(*grid.box_centre(0))
        m = wait_for("the status bar", lambda: STATUS.match(program.status_text()))
        self.assertEqual(m.group(1), "0")
        cluster_blocks = int(m.group(2))
        cluster_count = -(-FIXTURE.BLOCKS // cluster_blocks)

        # A file below the first row checks the row arithmetic too.
        below = [(FIXTURE.physical_blocks(n)[0][0] // cluster_blocks, n) for n in FIXTURE.SPREAD]
        below = [(c, n) for c, n in below if c >= grid.columns]
        if below:
            cluster, name = below[0]
            program.click(*grid.box_centre(cluster))
            wait_for("the files of cluster %d" % cluster,
                     lambda: any(r[2] == "small.bin" and r[3] == FIXTURE.path(os.path.dirname(name))
                                 for r in program.rows()))
            self.assertEqual(program.status_text(),
                             "Cluster %d, %d block(s) in cluster (%s)" % (cluster, cluster_blocks, size_text(cluster_blocks * BLOCK)))
        else:
            print("note: ext4 put no spread file below the first row; row arithmetic not pressed")

        target = "interleaved-a.bin"
        runs = FIXTURE.physical_blocks(target)
        self.assertGreater(len(runs), 1, "the fixture file is fragmented on the device")
        clusters = sorted({c for first, last in runs
                           for c in range(first // cluster_blocks, last // cluster_blocks + 1)})
        pressed = clusters[0]
        program.click(*grid.box_centre(pressed))
        wait_for("status of cluster %d" % pressed,
                 lambda: program.status_text().startswith("Cluster %d," % pressed))
        self.assertEqual(program.status_text(), "Cluster %d, %d block(s) in cluster (%s)" % (pressed, cluster_blocks, size_text(cluster_blocks * BLOCK)))
        rows = wait_for("the files of the cluster", program.rows)
        listed = [r for r in rows if r[2] == target]
        self.assertEqual(len(listed), 1, rows)
        fragments, severity, name, directory, kind, size = listed[0]
        self.assertEqual((directory, kind, size), (FIXTURE.mountpoint, "File", "1.0 MiB"))
        self.assertEqual(int(fragments), len(merge_touching(runs)))
        self.assertTrue(all(r[4] in ("File", "Directory", "Metadata") for r in rows))

        # Selecting the row shows the file's clusters in full colour over the
        # dimmed map: red, as its severity says it is fragmented.
        table = program.find("table").queryTable()
        program.click_accessible(table.getAccessibleAt(rows.index(listed[0]), 2))
        colour = FULL_RED if float(severity) >= 2.0 else FULL_BLUE
        png, shot = program.screenshot("selected-file",
                                       lambda p: close(p.at(*grid.box_centre(pressed)), colour))
        for cluster in clusters:
            self.assertTrue(close(shot.at(*grid.box_centre(cluster)), colour),
                            "%s: cluster %d is %s" % (png, cluster, shot.at(*grid.box_centre(cluster))))
        others = [c for c in range(clusters[-1] + 1, min(clusters[-1] + 40, cluster_count)) if c not in clusters]
        for cluster in others:
            pixel = shot.at(*grid.box_centre(cluster))
            self.assertTrue(any(close(pixel, d) for d in DIMMED_CELLS), "%s: cluster %d is %s" % (png, cluster, pixel))
        self.assertTrue(close(shot.at(*grid.gap_below(pressed)), DIMMED_BACK), png)

        # The fragment view lists every record (fewer than 40), most
        # fragments first.
        program.menu("View", "Most fragmented files")
        rows = wait_for("the fragment view",
                        lambda: (rows := program.rows()) and rows[0][2].startswith("interleaved-") and rows)
        counts = [int(r[0]) for r in rows]
        self.assertEqual(counts, sorted(counts, reverse=True))
        self.assertIn(rows[0][2], ("interleaved-a.bin", "interleaved-b.bin"))
        names = {r[2] for r in rows}
        self.assertTrue({"interleaved-a.bin", "interleaved-b.bin", "contiguous.bin", "caf\ufffd.bin",
                         "lost+found", "small.bin", "spread-0"} <= names, names)

        program.menu("View", "Restore regular view")
        wait_for("an empty list", lambda: program.rows() == [])
        png, shot = program.screenshot("restored", lambda p: close(p.at(*grid.gap_below(pressed)), NORMAL_BACK))
        self.assertTrue(close(shot.at(*grid.gap_below(pressed)), NORMAL_BACK), png)

        self.quit(program)

    def test_start_without_arguments_shows_one_free_cluster(self):
        program = self.start([], "void")
        self.assertEqual(program.title(), "shardlens - void")
        self.assertEqual(program.rows(), [])
        grid = Map(program)
        png, shot = program.screenshot("void", lambda p: close(p.at(*grid.box_centre(0)), WHITE))
        self.assertTrue(close(shot.at(*grid.box_centre(0)), WHITE), png)
        self.assertTrue(close(shot.at(*grid.box_centre(1)), NORMAL_BACK), png)
        self.quit(program)

    def test_a_second_start_scans_in_the_first_window(self):
        # One window on the session: a later start (a file manager's "Open
        # with" does the same) hands over its directory, named relative to
        # where it ran, and ends at once.
        program = self.start([], "first-start")
        windows = len(visible_windows(program))
        parent, name = os.path.split(FIXTURE.mountpoint)
        second = subprocess.run([ARGS.shardlens, name], env=dict(SESSION.env, XDG_CONFIG_HOME=program.config),
                                cwd=parent, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        self.assertEqual((second.returncode, second.stdout), (0, ""))
        wait_for("the scan in the first window", lambda: program.title() == "shardlens - " + FIXTURE.mountpoint)
        wait_for("the scan's summary", lambda: SUMMARY.match(program.status_text()))
        self.assertEqual(len(visible_windows(program)), windows, "no second window")
        self.quit(program)

    def press_file(self, program, grid, name):
        """Presses the first cluster of fixture file `name`; its list row."""
        m = wait_for("the status bar", lambda: STATUS.match(program.status_text()) or
                     (program.click(*grid.box_centre(0)) and None))
        cluster_blocks = int(m.group(2))
        pressed = FIXTURE.physical_blocks(name)[0][0] // cluster_blocks
        program.click(*grid.box_centre(pressed))
        rows = wait_for("the files of cluster %d" % pressed,
                        lambda: (rows := program.rows()) and any(r[2] == name for r in rows) and rows)
        return pressed, cluster_blocks, [r[2] for r in rows].index(name)

    def test_summary_details_tooltip_and_keyboard(self):
        program = self.start([FIXTURE.mountpoint], "details")
        summary = wait_for("the summary in the status bar", lambda: SUMMARY.match(program.status_text()))
        entries, files, dirs = fixture_counts()
        self.assertEqual((int(summary.group(1)), int(summary.group(2)), int(summary.group(4))), (entries, files, dirs))
        self.assertGreaterEqual(int(summary.group(5)), 2, "both interleaved files count as fragmented")
        grid = Map.settled(program)
        program.screenshot("fitted")

        # Fitted: the whole device is on screen with no scroll bar, and no
        # more than the last row is left over.
        bar = program.find("scroll bar", root=program.find("drawing area").parent)
        self.assertTrue(bar is None or not bar.getState().contains(pyatspi.STATE_SHOWING), "no scroll bar")

        target = "interleaved-a.bin"
        pressed, cluster_blocks, row = self.press_file(program, grid, target)

        # Hover: the box tells its range and how many files it holds.
        # A press hides tooltips until the pointer comes to a box anew.
        x, y = grid.box_centre(pressed)
        move_pointer(grid.x + grid.width // 2, grid.y + grid.height + 40)
        time.sleep(0.8)
        windows = len(visible_windows(program))
        move_pointer(x, y)
        time.sleep(0.2)
        move_pointer(x + 1, y)
        # The tooltip is a window of its own; its text is checked in the
        # window tests, where the toolkit's widgets can be read.
        wait_for("the tooltip", lambda: len(visible_windows(program)) > windows)
        time.sleep(0.3)
        program.screenshot("tooltip")

        # Double-click on the row: the details list the runs filefrag sees,
        # and the map shows the file in full colour.
        table = program.find("table").queryTable()
        cell = table.getAccessibleAt(row, 2)
        cx, cy, cw, ch = program.extents(cell)
        move_pointer(cx + cw // 2, cy + ch // 2)
        run(["xdotool", "click", "--repeat", "2", "1"])
        dialog = program.dialog("File details: " + FIXTURE.path(target))
        time.sleep(0.5)
        program.screenshot("details")
        listed = program.table_rows(dialog, 4)
        expected = FIXTURE.runs(target)
        self.assertEqual([tuple(int(c) for c in r[:3]) for r in listed], expected)
        self.assertTrue(all(r[3] == "data" for r in listed), listed)
        self.assertTrue(close(program.screenshot("details-map")[1].at(*grid.box_centre(pressed)), FULL_RED))
        program.key("Escape")
        wait_for("the details to close", lambda: find_dialog(program, "File details: " + FIXTURE.path(target)) is None)

        # Keyboard: the cursor starts on the pressed box; Right and Enter
        # list the next cluster; Control+minus zooms out, Control+0 fits
        # again; Control+Q quits.
        program.click(*grid.box_centre(pressed))
        program.key("Right")
        program.key("Return")
        wait_for("the next cluster", lambda: program.status_text().startswith("Cluster %d," % (pressed + 1)))
        program.key("ctrl+minus")
        zoomed = wait_for("a zoom out", lambda: (m := STATUS.match(program.status_text())) and int(m.group(2)) > cluster_blocks and m)
        self.assertIsNotNone(zoomed)
        program.key("ctrl+0")
        wait_for("the fit again", lambda: (m := STATUS.match(program.status_text())) and int(m.group(2)) == cluster_blocks)
        program.key("ctrl+q")
        self.assertEqual(program.wait_exit(), 0)
        self.assertNotIn("-CRITICAL", program.log_text())

    def test_export_map_and_list(self):
        out = tempfile.mkdtemp(prefix="shardlens-e2e-export-")
        self.addCleanup(shutil.rmtree, out, True)
        # The first chooser opens in the user's pictures folder, not in the
        # scanned tree: the proposed name alone lands there.
        pictures, documents = os.path.join(out, "Pictures"), os.path.join(out, "Documents")
        os.mkdir(pictures)
        os.mkdir(documents)
        config = tempfile.mkdtemp(prefix="config-", dir=SESSION.config)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_PICTURES_DIR="%s"\nXDG_DOCUMENTS_DIR="%s"\n' % (pictures, documents))
        scanned = sorted(os.listdir(FIXTURE.mountpoint))
        program = self.start([FIXTURE.mountpoint], "export", config=config)
        grid = Map.settled(program)
        program.menu("View", "Most fragmented files")
        rows = wait_for("the fragment view", program.rows)
        move_pointer(5, 5)  # no tooltip over the map

        picture = os.path.join(pictures, "map.png")
        self.save_through_chooser(program, "Export map...", "Export map", "map.png", picture)
        wait_for("the written map", lambda: program.status_text() == "Map written to " + picture)
        _, shot = program.screenshot("export-screen")
        exported = Pixels(run_bytes(["convert", picture, "-depth", "8", "ppm:-"]))
        self.assertEqual(exported.width, grid.width)
        self.assertGreater(exported.height, grid.height, "the legend and caption are under the map")
        wrong = [(x, y) for y in range(grid.height) for x in range(grid.width)
                 if exported.at(x, y) != shot.at(grid.x + x, grid.y + y)]
        self.assertEqual(wrong[:5], [], "%d pixels differ" % len(wrong))

        # The next chooser opens where the last export went.
        table = os.path.join(pictures, "files.csv")
        self.save_through_chooser(program, "Export list...", "Export list", "files.csv", table)
        import csv
        with open(table, newline="", encoding="utf-8") as f:
            records = list(csv.DictReader(f))
        self.assertEqual(len(records), len(rows))
        for record, row in zip(records, rows):
            self.assertEqual((record["fragments"], "%.1f" % float(record["severity"]), record["name"],
                              record["directory"], record["type"], size_text(int(record["size_bytes"]))), row)
        self.assertEqual(sorted(os.listdir(FIXTURE.mountpoint)), scanned, "nothing written into the scanned tree")
        self.quit(program)

    def save_through_chooser(self, program, item, title, typed, path):
        """Types `typed` as the name in the export's chooser and waits for
        `path` to be written."""
        program.menu("Shardlens", item)
        program.dialog(title)
        time.sleep(0.5)
        name = wait_for("the name field", lambda: pyatspi.findDescendant(
            find_dialog(program, title), lambda a: a is not None and a.getRoleName() == "text"))
        name.queryEditableText().setTextContents(typed)
        time.sleep(0.3)
        program.screenshot("chooser-" + os.path.basename(path))
        program.key("Return")
        wait_for(path, lambda: os.path.exists(path) and find_dialog(program, title) is None)

    def test_open_directory_starts_in_a_folder_and_remembers_the_window(self):
        program = self.start([], "open-directory", cwd=FIXTURE.mountpoint)
        run(["xdotool", "windowsize", "--sync", program.window, "900", "640"])
        # Keys go to the window under the pointer (no window manager here).
        program.click_accessible(program.find("status bar"))
        program.key("ctrl+o")
        dialog = program.dialog("Select directory")
        time.sleep(0.5)
        program.screenshot("open-directory")
        ok = pyatspi.findDescendant(dialog, lambda a: a is not None and a.getRoleName() == "push button" and a.name == "OK")
        self.assertTrue(ok.getState().contains(pyatspi.STATE_SENSITIVE), "OK can be pressed at once")
        program.click_accessible(ok)
        wait_for("the scan of the current directory", lambda: program.title() == "shardlens - " + FIXTURE.mountpoint)
        program.click_accessible(program.find("status bar"))
        program.key("ctrl+o")
        dialog = program.dialog("Select directory")
        program.click_accessible(pyatspi.findDescendant(
            dialog, lambda a: a is not None and a.getRoleName() == "push button" and a.name == "Cancel"))
        wait_for("the chooser to close", lambda: find_dialog(program, "Select directory") is None)
        self.quit(program)

        again = self.start([], "open-directory-again", config=program.config)
        geometry = run(["xdotool", "getwindowgeometry", again.window])
        self.assertIn("Geometry: 900x640", geometry)
        self.quit(again)

    def test_about_and_summary_dialogs(self):
        program = self.start([FIXTURE.mountpoint], "dialogs")
        program.menu("Help", "About")
        about = program.dialog("About shardlens")
        time.sleep(0.5)
        program.screenshot("about")
        labels = labels_in(about)
        self.assertTrue(any(re.fullmatch(r"\d+\.\d+\.\d+", l) for l in labels), labels)
        program.key("Escape")
        wait_for("About to close", lambda: find_dialog(program, "About shardlens") is None)

        program.menu("View", "Scan summary...")
        summary = program.dialog("Scan summary")
        time.sleep(0.3)
        program.screenshot("summary")
        labels = labels_in(summary)
        entries, files, dirs = fixture_counts()
        # The toolkit lists a grid's labels in either order; a value is next
        # to its title.
        for title, value in (("Entries", entries), ("Regular files", files), ("Directories", dirs)):
            i = labels.index(title)
            self.assertIn(str(value), labels[max(i - 1, 0):i] + labels[i + 1:i + 2], labels)
        program.key("Escape")
        wait_for("the summary to close", lambda: find_dialog(program, "Scan summary") is None)
        self.quit(program)

    def test_without_a_space_map_the_status_bar_says_so(self):
        # tmpfs keeps no map of its space: the window says what it drew from.
        if not os.path.isdir("/dev/shm") or os.statvfs("/dev/shm").f_blocks == 0:
            self.skipTest("no tmpfs at /dev/shm")
        with tempfile.TemporaryDirectory(dir="/dev/shm") as tree:
            with open(os.path.join(tree, "file"), "wb") as f:
                f.write(b"x" * 4096)
            program = self.start([tree], "no-space-map")
            notice = "; no space map from the file system: the map is built from file extents only"
            wait_for("the notice in the status bar", lambda: program.status_text().endswith(notice))
            self.assertTrue(SUMMARY.match(program.status_text()[:-len(notice)]), program.status_text())
            self.quit(program)

    def test_toolkit_option_before_the_directory(self):
        program = self.start(["--display", os.environ["DISPLAY"], FIXTURE.mountpoint], "toolkit-option")
        self.assertEqual(program.title(), "shardlens - " + FIXTURE.mountpoint)
        self.quit(program)

    def test_mount_point_dialog_lists_and_scans_a_spaced_mount(self):
        program = self.start([], "mount-dialog")
        program.menu("Shardlens", "Open mountpoint...")
        dialog = wait_for("the mount point dialog", lambda: find_dialog(program, "Select mountpoint"))
        time.sleep(0.5)
        program.screenshot("mount-dialog")  # for a person to look at
        table = pyatspi.findDescendant(dialog, lambda a: a is not None and a.getRoleName() == "table").queryTable()
        cells = [table.getAccessibleAt(r, 0) for r in range(table.nRows)]
        ours = [c for c in cells if c.name == FIXTURE.mountpoint]
        self.assertEqual(len(ours), 1, [c.name for c in cells])
        row = cells.index(ours[0])
        self.assertEqual(table.getAccessibleAt(row, 4).name, "ext4")
        size = int(run(["df", "-B1", "--output=size", FIXTURE.mountpoint]).split()[-1])
        self.assertEqual(table.getAccessibleAt(row, 1).name, "%.1f GiB" % (size / 2**30))
        x, y, w, h = program.extents(ours[0])
        move_pointer(x + w // 2, y + h // 2)
        run(["xdotool", "click", "--repeat", "2", "1"])
        wait_for("the scan of the chosen mount point",
                 lambda: program.title() == "shardlens - " + FIXTURE.mountpoint)
        self.quit(program)

    def test_without_a_display_says_so(self):
        for display, message in ((None, "shardlens: no display to open (DISPLAY is not set)"),
                                 (":4321", "shardlens: cannot open display :4321;")):
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            if display:
                env["DISPLAY"] = display
            done = subprocess.run([ARGS.shardlens, FIXTURE.mountpoint], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=30)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertTrue(done.stderr.startswith(message), done.stderr)
            self.assertEqual(done.stderr.count("\n"), 1, done.stderr)

    def test_help_and_version_answer_with_or_without_a_display(self):
        def usage(out):
            return out.startswith("Usage: shardlens [OPTION...] [DIR]\n") and "\n  -h, --help " in out

        def version(out):
            return re.fullmatch(r"shardlens [0-9]+\.[0-9]+\.[0-9]+\n", out) is not None

        without = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for env in (os.environ, without):
            for args, answer in ((["--help"], usage), (["-h", FIXTURE.mountpoint], usage),
                                 ([FIXTURE.mountpoint, "--version"], version)):
                with self.subTest(args=args, display=env.get("DISPLAY")):
                    done = subprocess.run([ARGS.shardlens] + args, env=env, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True, timeout=30)
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertTrue(answer(done.stdout), done.stdout)
        with open("/dev/full", "w") as full:
            done = subprocess.run([ARGS.shardlens, "--help"], env=without, stdout=full,
                                  stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "shardlens: cannot write to standard output: No space left on device\n")


def visible_windows(program):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(program.process.pid), "--name", ""],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()


def labels_in(root):
    """The texts of every label below `root`, in reading order."""
    found = []
    def walk(node):
        for child in node:
            if child is None:
                continue
            if child.getRoleName() == "label":
                found.append(child.name)
            walk(child)
    walk(root)
    return found


def find_dialog(program, title):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.get_process_id() != program.process.pid:
            continue
        for child in app:
            if child is not None and child.name == title:
                return child
    return None


def unmet_needs(why_root):
    """None when these tests can run here: root, a display and their tools;
    otherwise says why not and gives the exit status."""
    if os.geteuid() != 0:
        print("skipped: " + why_root)
        return SKIPPED
    if not os.environ.get("DISPLAY"):
        print("no display: run this under xvfb-run -a")
        return 1
    for tool in ("xdotool", "import", "convert", "dbus-daemon", "filefrag", "mkfs.ext4"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return SKIPPED
    return None


def main():
    global ARGS, FIXTURE, SESSION, pyatspi
    parser = argparse.ArgumentParser()
    parser.add_argument("--shardlens", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.artifacts, exist_ok=True)

    unmet = unmet_needs("the end-to-end tests loop-mount an image and need root")
    if unmet is not None:
        return unmet

    # AT-SPI keeps the bus it first meets, so the bus comes first.
    SESSION = Session()
    try:
        try:
            import pyatspi as atspi_module
        except ImportError:
            print("skipped: python3-pyatspi is not installed")
            return SKIPPED
        pyatspi = atspi_module
        FIXTURE = Fixture()
        try:
            result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
        finally:
            FIXTURE.remove()
    finally:
        SESSION.end()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
