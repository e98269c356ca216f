#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the README's command blocks, and the installed guides' commands,
as a user of a fresh machine would.

Every ```sh block runs as a whole in bash (-e, so a failing command fails
the block), from the top of a copy of the source tree, with HOME in a
scratch directory: the first block builds and installs the packages with
dpkg -i, the later ones use the installed programs from PATH. Every
```console block is a transcript: each "$ " command runs in an empty
directory and must print exactly the lines that follow it. A block after
a line "<!-- not run: REASON -->" is left out, and the reason is shown.
Then each guide in docs/guide (installed as /usr/share/doc/PACKAGE/guide.txt)
runs its "$ " lines in order, from an empty directory, against the
installed packages.

After each block no process may still run in the scratch directory (every
example stops what it started); the packages are removed again unless they
were installed before. Needs root, as the README's install step does.

Usage: tools/readme_test.py [README]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGES = ["sessionrun", "pcxshow", "hostsim"]
BLOCK_SECONDS = 900

# What a session block must have printed (its "tail -1 script.res" or
# "tail -3 script.res"), by the directory it works in.
EXPECTED = {
    "~/sessions/first": 'put "OK," into feedback',
    "~/sessions/telnet": 'put "OK," into feedback',
    "~/sessions/ser2net": 'put "OK," into feedback',
    "~/sessions/failed": 'put "aborted," into feedback',
}


def blocks(path):
    """(line number, kind, text, reason to skip or None) for each block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    out = []
    i = 0
    skip = None
    while i < len(lines):
        m = re.match(r"^\s*<!-- not run: (.*) -->\s*$", lines[i])
        if m:
            skip = m.group(1)
            i += 1
            continue
        m = re.match(r"^(\s*)```(\w*)\s*$", lines[i])
        if m:
            start = i + 1
            j = start
            while j < len(lines) and not re.match(r"^\s*```\s*$", lines[j]):
                j += 1
            text = textwrap.dedent("\n".join(lines[start:j])) + "\n"
            out.append((start, m.group(2), text, skip))
            skip = None
            i = j + 1
            continue
        if lines[i].strip():
            skip = None
        i += 1
    return out


def installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                       capture_output=True, text=True)
    return "install ok installed" in r.stdout


def leftovers(scratch):
    """Processes whose working directory is inside the scratch directory,
    as (pid, command line), after a few seconds' grace for those ending."""
    for _ in range(50):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                cwd = os.readlink(f"/proc/{pid}/cwd")
                command = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if cwd == scratch or cwd.startswith(scratch + "/"):
                found.append((int(pid), command.strip()))
        if not found:
            return []
        time.sleep(0.1)
    return found


def stop(processes):
    for pid, _ in processes:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass


def main():
    readme = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "README.md")
    if os.geteuid() != 0:
        print("readme: needs root (the README installs the packages with dpkg -i)", file=sys.stderr)
        return 1
    before = {p: installed(p) for p in PACKAGES}
    scratch = tempfile.mkdtemp(prefix="readme-")
    src = os.path.join(scratch, "src")
    home = os.path.join(scratch, "home")
    os.makedirs(home)
    # The tree as a fresh clone has it, plus files not yet committed.
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           cwd=ROOT, capture_output=True, check=True).stdout
    os.makedirs(src)
    subprocess.run(["tar", "-C", ROOT, "--null", "-T", "-", "-cf", "-"], input=files,
                   stdout=open(os.path.join(scratch, "src.tar"), "wb"), check=True)
    subprocess.run(["tar", "-C", src, "-xf", os.path.join(scratch, "src.tar")], check=True)

    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=home, DEBIAN_FRONTEND="noninteractive")
    passed = failed = skipped = 0
    try:
        for number, (line, kind, text, skip) in enumerate(blocks(readme), 1):
            where = f"block {number} (README line {line})"
            if skip is not None:
                print(f"readme: {where}: not run: {skip}")
                skipped += 1
                continue
            if kind == "sh":
                want = next((w for d, w in EXPECTED.items() if f"cd {d}" in text), None)
                if run_block(where, text, src, env, scratch, want):
                    passed += 1
                else:
                    failed += 1
            elif kind == "console":
                ok = True
                for command, expected in transcript(text):
                    empty = tempfile.mkdtemp(dir=scratch)
                    r = subprocess.run(["bash", "-c", command], cwd=empty, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                       timeout=60)
                    got = r.stdout.splitlines()
                    if got != expected:
                        print(f"readme: {where}: FAILED: $ {command}\n    expected: {expected}\n    got:      {got}")
                        ok = False
                if ok:
                    print(f"readme: {where}: passed (transcript)")
                    passed += 1
                else:
                    failed += 1
        # The installed guides: each one's "$ " lines in order, as one
        # terminal would take them, from an empty directory.
        for guide in sorted(os.listdir(os.path.join(src, "docs", "guide"))):
            lines = [line[6:].rstrip("\n") for line in open(os.path.join(src, "docs", "guide", guide))
                     if line.startswith("    $ ")]
            if not lines:
                continue
            # Each line must end with 0, as at a prompt: a line that shows an
            # exit code ("...; echo exit $?") ends with its echo.
            text = "".join(f"{line}\nstatus=$?; [ $status -eq 0 ] || {{ echo \"line {n}: status $status\"; "
                           f"exit $status; }}\n" for n, line in enumerate(lines, 1))
            start = tempfile.mkdtemp(dir=home)
            want = 'put "OK," into feedback' if "tail -1 script.res" in text else None
            if run_block(f"guide {guide}", text, start, env, scratch, want, errexit=False,
                         shown="".join(f"{line}\n" for line in lines)):
                passed += 1
            else:
                failed += 1
    finally:
        for p in PACKAGES:
            if not before[p] and installed(p):
                subprocess.run(["dpkg", "-r", p], stdout=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"readme: {passed} passed, {failed} failed; {skipped} blocks marked not to run here, each named above with its reason")
    return 1 if failed else 0


def run_block(where, text, cwd, env, scratch, want, errexit=True, shown=None):
    """Runs TEXT in bash (-e unless ERREXIT is false) from CWD; true when it
    ended with 0, printed WANT (when given) and left no process behind in
    the scratch directory."""
    print(f"readme: {where}: running\n" + textwrap.indent(shown or text, "    "), end="", flush=True)
    log_path = os.path.join(scratch, "block.log")
    with open(log_path, "w") as log:
        try:
            options = ["-e", "-o", "pipefail"] if errexit else ["-o", "pipefail"]
            r = subprocess.run(["bash", *options, "-c", text], cwd=cwd, env=env,
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                               timeout=BLOCK_SECONDS)
            status = r.returncode
        except subprocess.TimeoutExpired:
            status = "timed out"
    output = open(log_path, errors="replace").read()
    # Every example stops what it started.
    stray = leftovers(scratch)
    stop(stray)
    if status != 0:
        why = f"exit status {status}"
    elif want is not None and want not in output:
        why = f"no line {want!r}"
    elif stray:
        why = f"left running: {stray}"
    else:
        print(f"readme: {where}: passed")
        return True
    print(f"readme: {where}: FAILED ({why}); its output ends:")
    print(textwrap.indent("\n".join(output.splitlines()[-30:]), "    "))
    return False


def transcript(text):
    """(command, expected lines) for each "$ " line of a console block."""
    out = []
    for line in text.splitlines():
        if line.startswith("$ "):
            out.append((line[2:], []))
        elif out:
            out[-1][1].append(line)
    return out


if __name__ == "__main__":
    sys.exit(main())
