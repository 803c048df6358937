#!/usr/bin/env python3
"""A folder of the install folder (lib/m) and a link to a folder outside it trade places
(renameat2 RENAME_EXCHANGE) while the real updater runs with a signed archive. Counts the runs
that changed anything outside (a file overwritten, deleted or created there) and whether a
reconcile then leaves the install folder wholly old or wholly new.

Cases: once    one exchange as soon as the marker appears (before lib/m's backups)
       back    exchanges back and forth from the marker on until the run ends
       rollback  one exchange once lib/m's added files are in (a later entry fails: rollback)
       reconcile an apply killed mid-swap, then exchanges back and forth during the reconcile

Usage: link_race.py [--updater PATH] [--runs N] [--folder DIR] [CASE ...]
(default: build/release/updater/tallowmarch_test_updater, 10 runs, /dev/shm, every case)
"""
import argparse
import ctypes
import hashlib
import io
import os
import shutil
import signal
import stat
import subprocess
import threading
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEY = os.path.join(ROOT, "tests/data/update_signing_test_key.pem")
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
REPLACED, ADDED, DATA = 20, 5, 200


def exchange(a, b):
    if libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")


def snapshot(root):
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            key = os.path.relpath(path, root)
            if stat.S_ISLNK(st.st_mode):
                out[key] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                out[key] = ("dir", st.st_mode & 0o7777)
            else:
                out[key] = ("file", open(path, "rb").read(), st.st_mode & 0o7777)
    out.pop(".update-lock", None)
    return out


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "w").write(text)


class Run:
    """One install folder, the folder outside, and the signed archive."""

    def __init__(self, base, updater, blocker):
        self.base, self.updater = base, updater
        self.install, self.outside = f"{base}/install", f"{base}/outside"
        self.m, self.link = f"{self.install}/lib/m", f"{self.install}/lib/l"
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(f"{base}/run", mode=0o700)
        write(f"{self.install}/Tallowmarch.exe", "old program")
        for i in range(DATA):
            write(f"{self.install}/data/d{i}", f"old {i}" * 50)
        for i in range(REPLACED):
            write(f"{self.m}/f{i}", f"old m {i}")
            write(f"{self.outside}/f{i}", f"outside {i}")
            write(f"{self.outside}/f{i}.old", f"outside backup {i}")
        for i in range(ADDED):
            write(f"{self.outside}/new{i}", f"outside new {i}")
        os.chmod(f"{self.outside}/f0", 0o600)
        os.symlink(self.outside, self.link)
        items = [("Tallowmarch.exe", "new program")]
        items += [(f"data/d{i}", f"new {i}" * 50) for i in range(DATA)]
        items += [(f"lib/m/f{i}", f"new m {i}") for i in range(REPLACED)]
        items += [(f"lib/m/new{i}", f"added m {i}") for i in range(ADDED)]
        if blocker:  # a file where the last entry's folder would be: its move fails, retried
            write(f"{self.install}/blocker", "a file")
            items.append(("blocker/x", "never"))
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as archive:
            for name, data in items:
                archive.writestr(name, data)
        open(f"{base}/u.zip", "wb").write(buffer.getvalue())
        digest = hashlib.sha256(buffer.getvalue()).digest()
        open(f"{base}/digest", "wb").write(digest)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", KEY, "-rawin", "-in",
                        f"{base}/digest", "-out", f"{base}/u.sig"], check=True)
        self.digest = digest.hex()
        self.outside_before = snapshot(self.outside)
        self.old = snapshot(self.install)

    def start(self, *args, divisor="10"):
        env = dict(os.environ, TM_TEST_TIME_DIVISOR=divisor, XDG_RUNTIME_DIR=f"{self.base}/run")
        return subprocess.Popen([self.updater, *args, "--target", self.install, "--log",
                                 f"{self.base}/log.txt"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def apply(self, divisor="10"):
        return self.start("--zip", f"{self.base}/u.zip", "--sig", f"{self.base}/u.sig",
                          "--expected-sha256", self.digest, divisor=divisor)

    def reconcile(self):
        return self.start("--reconcile")

    def outside_changes(self):
        after, before = snapshot(self.outside), self.outside_before
        return (sum(1 for k in before if k in after and after[k] != before[k]),
                sum(1 for k in before if k not in after),
                sum(1 for k in after if k not in before))

    def whole(self):
        """Wholly old or new; a backup left beside an untouched file is a copy of it, counted."""
        after = snapshot(self.install)
        stray = [k for k in after if k.endswith(".old") and k[:-4] in after
                 and after[k][1] == after[k[:-4]][1]]
        for k in stray:
            after.pop(k)
        new = all(after.get(f"lib/m/f{i}", ("", b""))[1] == f"new m {i}".encode()
                  for i in range(REPLACED)) and \
            all(after.get(f"data/d{i}", ("", b""))[1] == (f"new {i}" * 50).encode()
                for i in range(DATA)) and not any(k.endswith(".old") for k in after)
        return after == self.old or new, len(stray)


def racer(run, start, stop, once):
    while not start() and not stop.is_set():
        pass
    while not stop.is_set():
        try:
            exchange(run.m, run.link)
        except OSError:
            pass
        if once:
            break


def with_racer(run, process_of, start, once):
    stop = threading.Event()
    thread = threading.Thread(target=racer, args=(run, start, stop, once))
    thread.start()
    code = process_of().wait()
    stop.set()
    thread.join()
    return code


def case(name, run):
    marker = f"{run.install}/.update-in-progress"
    if name in ("once", "back"):
        return with_racer(run, run.apply, lambda: os.path.exists(marker), name == "once")
    if name == "rollback":
        return with_racer(run, run.apply, lambda: os.path.exists(f"{run.m}/new{ADDED - 1}"), True)
    apply = run.apply(divisor="1")
    deadline = time.time() + 20
    while not os.path.exists(f"{run.m}/new{ADDED - 1}") and time.time() < deadline:
        time.sleep(0.001)
    apply.send_signal(signal.SIGKILL)
    apply.wait()
    return with_racer(run, run.reconcile, lambda: True, False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater",
                        default=os.path.join(ROOT, "build/release/updater/tallowmarch_test_updater"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--folder", default="/dev/shm")
    parser.add_argument("cases", nargs="*", default=["once", "back", "rollback", "reconcile"])
    options = parser.parse_args()
    base = os.path.join(options.folder, "tm_link_race")
    for name in options.cases:
        reached, changes, codes, whole, strays = 0, [0, 0, 0], {}, 0, 0
        for _ in range(options.runs):
            run = Run(base, options.updater, blocker=name in ("rollback", "reconcile"))
            code = case(name, run)
            codes[code] = codes.get(code, 0) + 1
            if os.path.islink(run.m):
                exchange(run.m, run.link)
            counts = run.outside_changes()
            reached += any(counts)
            changes = [a + b for a, b in zip(changes, counts)]
            if os.path.exists(f"{run.install}/.update-in-progress"):
                run.reconcile().wait()
            is_whole, stray = run.whole()
            whole += is_whole
            strays += stray
        print(f"{name}: {options.runs} runs, {reached} reached outside (overwritten {changes[0]}, "
              f"deleted {changes[1]}, created {changes[2]}); exit codes {dict(sorted(codes.items()))}; "
              f"wholly old or new after a reconcile {whole}/{options.runs} "
              f"(backups left beside untouched files: {strays})", flush=True)
    shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
