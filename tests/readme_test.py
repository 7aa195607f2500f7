"""The README says what is true: its paths exist, the manual pages and
documents it names are there, every vkt line names commands and options that
vkt takes, and its examples (vkt, C and Python) run as written against the
emulated logger.

readme_test.py SOURCE_DIR VKT SIM LIBRARY INCLUDE_DIR [C_COMPILER]
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

source, vkt, sim, library, include = sys.argv[1:6]
compiler = sys.argv[6] if len(sys.argv) > 6 else "cc"
readme_path = os.path.join(source, "README.md")
text = open(readme_path, encoding="utf-8").read()
lines = text.split("\n")
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def blocks():
    """The indented code blocks, each as (first line number, [lines])."""
    found, current, start = [], [], 0
    for number, line in enumerate(lines, 1):
        if line.startswith("    ") or (current and line == ""):
            if not current:
                start = number
            current.append(line[4:])
        else:
            if current:
                while current and current[-1] == "":
                    current.pop()
                found.append((start, current))
            current = []
    if current:
        found.append((start, current))
    return found


def block_after(words):
    for start, block in blocks():
        if any(words in line for line in lines[max(0, start - 6):start - 1]):
            return block
    fail("no code block after a line with '%s'" % words)
    return []


# Paths in the source tree that the README names, in backticks or code.
top = {"api", "bench", "checktool", "cli", "cmake", "common", "Demo_Code", "debian", "docs", "emulator",
       "examples", "packaging", "python", "scripts", "tests", "windows"}
named = set(re.findall(r"`([^`\s]+)`", text)) | set(re.findall(r"(?<![\w/.-])((?:%s)/[\w./-]*)" % "|".join(top), text))
named |= set(re.findall(r"\]\(([^)]+)\)", text))
for path in sorted(named):
    path = path.rstrip(".,:;")
    first = path.split("/")[0]
    if first not in top or "*" in path:
        continue
    if not os.path.exists(os.path.join(source, path)):
        fail("the README names %s, which is not in the tree" % path)

# Manual pages: man NAME, man 3 NAME, NAME(1), NAME(3).
pages = set(re.findall(r"\bman (?:(\d) )?([\w.-]+)", text))
pages = {(s or "1", n) for s, n in pages} | {(s, n) for n, s in re.findall(r"`?([\w.-]+)\((\d)\)", text)}
for section, name in sorted(pages):
    if not os.path.exists(os.path.join(source, "packaging", "man", "%s.%s" % (name, section))):
        fail("the README names the manual page %s(%s), which packaging/man/ lacks" % (name, section))


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)


# Every vkt line in a code block: its command is one of vkt's, and every
# option is one that vkt or the command takes.
help_all = run([vkt, "--help"]).stdout
commands = set(re.findall(r"^  ([a-z][\w-]*)", help_all.split("options:")[0], re.M))
for _, block in blocks():
    for line in block:
        words = shlex.split(line.split("#")[0].replace("\\", "\\\\"))
        if "vkt" not in words and not any(w.endswith("/vkt") for w in words):
            continue
        at = next(i for i, w in enumerate(words) if w == "vkt" or w.endswith("/vkt"))
        words = words[at + 1:]
        command = next((w for w in words if not w.startswith("-") and w in commands), None)
        if command is None:
            fail("README: '%s' names no command of vkt" % line.strip())
            continue
        known = help_all + run([vkt, command, "--help"]).stdout
        for word in words:
            option = word.split("=")[0]
            if option.startswith("-") and option != "-" and not re.search(r"(?<![\w-])%s\b" % re.escape(option), known):
                fail("README: '%s': vkt takes no option %s" % (line.strip(), option))


def emulator(folder):
    process = subprocess.Popen([sim, "--dir", os.path.join(folder, "dev"), "--recording", "100K", "--recording",
                                "20K"], stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if "ready" not in line:
        process.kill()
        raise SystemExit("the emulator did not start: " + line)
    return process


with tempfile.TemporaryDirectory() as folder:
    env = dict(os.environ, EZUSB_DEVICE_DIR=os.path.join(folder, "dev"), XDG_RUNTIME_DIR=folder,
               HOME=folder, VKT_DEVICES="socket", VKT_API_LIBRARY=library,
               PYTHONPATH=os.path.join(source, "python"), LC_ALL="C")
    env.pop("VKT_USB_DEVICES", None)
    served = emulator(folder)
    try:
        # The vkt examples, each line as written (vkt from this build).
        for line in block_after("## vkt"):
            command = line.split("  #")[0].strip()
            if not command:
                continue
            result = run(["sh", "-c", "vkt() { \"$VKT\" \"$@\"; }; " + command], cwd=folder,
                         env=dict(env, VKT=vkt))
            if result.returncode != 0:
                fail("README: '%s' ended with %d: %s" % (command, result.returncode, result.stderr.strip()))
        for name in ("rec2.vkt", "data/RC000010.VKT", "data/Ezusb-0/RC000020.VKT"):
            if not os.path.isfile(os.path.join(folder, name)):
                fail("README's vkt examples made no %s" % name)

        # The emulator's example, in a device directory of its own.
        alone = os.path.join(folder, "alone")
        script = "\n".join(block_after("## Without a logger"))
        script = script.replace("build/emulator/vkt-logger-sim", shlex.quote(sim)).replace("build/cli/vkt",
                                                                                             shlex.quote(vkt))
        result = run(["sh", "-ec", script + "\nwait"], cwd=folder, env=dict(env, EZUSB_DEVICE_DIR=alone))
        if result.returncode != 0 or "recordings: 4" not in result.stdout:
            fail("README's emulator example: %d %s %s" % (result.returncode, result.stdout, result.stderr))

        # The C examples, each as the body of a program. The flat one's
        # download runs on the library's worker: the program waits until the
        # file has the recording's size, and the file must then hold the
        # bytes of the recording that its index and its comment name.
        listed = json.loads(run([vkt, "list", "--json"], env=env).stdout)
        for title, words in (("flat", "18 exports"), ("handles", "handle API")):
            body = "\n".join(block_after(words))
            wait = ""
            if title == "flat":
                started = re.search(r'VKT_DownloadStart\((-?\d+), "([^"]+)"\);\s*/\*\s*recording (\d+)\b', body)
                if not started:
                    fail("README's flat C example has no 'VKT_DownloadStart(N, \"FILE\"); /* recording N ...'")
                    continue
                index, target, named = int(started.group(1)), started.group(2), int(started.group(3))
                if index != named:
                    fail("README's flat C example downloads index %d and calls it recording %d" % (index, named))
                if not 1 <= index <= len(listed):
                    fail("README's flat C example downloads index %d; the recordings are 1 to %d" % (index, len(listed)))
                    continue
                wait = ("    for (int i = 0; i < 300; ++i) {\n        struct stat st;\n"
                        "        if (stat(\"%s\", &st) == 0 && st.st_size == %d) break;\n"
                        "        nanosleep(&(struct timespec){0, 100000000}, NULL);\n    }\n"
                        % (target, listed[index - 1]["size"]))
            program = os.path.join(folder, title + ".c")
            with open(program, "w") as out:
                out.write("#define _POSIX_C_SOURCE 200809L\n#include <stdio.h>\n#include <stdint.h>\n#include <time.h>\n"
                          "#include <unistd.h>\n#include <sys/stat.h>\n#include \"VKT_API.h\"\n#include \"vktl.h\"\n"
                          "int main(void) {\n%s\n%s    sleep(1);\n    return 0;\n}\n" % (body, wait))
            built = run([compiler, "-std=c11", "-Wall", "-Werror", "-I", include, program, "-o", program[:-2],
                         library, "-Wl,-rpath," + os.path.dirname(library)])
            if built.returncode != 0:
                fail("README's %s C example does not compile: %s" % (title, built.stderr))
                continue
            ran = run([program[:-2]], cwd=folder, env=env)
            if ran.returncode != 0:
                fail("README's %s C example ended with %d: %s %s" % (title, ran.returncode, ran.stdout, ran.stderr))
            elif title == "handles" and not ran.stdout.startswith("done, 102400 bytes"):
                fail("README's handle example printed %r" % ran.stdout)
            elif title == "flat":
                wanted = subprocess.run([vkt, "download", str(index), "-"], capture_output=True, env=env).stdout
                path = os.path.join(folder, target)
                got = open(path, "rb").read() if os.path.exists(path) else b""
                if len(wanted) != listed[index - 1]["size"] or got != wanted:
                    fail("README's flat C example: %s holds %d bytes, not the %d of recording %d"
                         % (target, len(got), len(wanted), index))

        # The Python example.
        code = "\n".join(line for line in block_after("## Python") if not line.startswith("pip "))
        ran = run(["/usr/bin/python3", "-c", code.strip()], cwd=folder, env=env)
        if ran.returncode != 0 or "1 RC000010.VKT 102400" not in ran.stdout:
            fail("README's Python example: %d %s %s" % (ran.returncode, ran.stdout, ran.stderr))
    finally:
        served.terminate()
        served.wait()

if failures:
    sys.exit(1)
print("the README's paths, pages, vkt lines and examples hold")
