#!/usr/bin/env python3
"""Downloads every recording of every attached logger into a folder (the
current one unless given), as LOGGER-NAME_RECORDING-NAME, with a progress
line per recording. A recording cut off (logger pulled out, Ctrl-C) is kept
as a part file and continued from there on the next run. Two recordings
that a logger stores under one name (a byte outside printable ASCII shown
as '_', one directory entry twice) never go into one file: the later one is
named LOGGER-NAME_STEM-2.EXT (-3, ...), and the program says so.

    pip install ./python          # the package vkt_api, once
    python3 examples/python_download_all.py [FOLDER]

Exit status 0 when every recording was downloaded, 1 otherwise.
"""

from __future__ import annotations

import os
import sys
from typing import List, Set

import vkt_api


def show_progress(target: str, held: int, total: int) -> None:
    percent = held * 100 // total if total else 100
    print(f"\r{target}: {percent:3d} % ({held} of {total} bytes)", end="", file=sys.stderr, flush=True)


def free_target(folder: str, name: str, written: Set[str]) -> str:
    """The first of FOLDER/NAME, FOLDER/STEM-2.EXT, ... that this run has not
    written (`written`: the names as the file system compares them), taken."""
    stem, extension = os.path.splitext(name)
    target = os.path.join(folder, name)
    n = 2
    while os.path.normcase(os.path.abspath(target)) in written:
        target = os.path.join(folder, f"{stem}-{n}{extension}")
        n += 1
    written.add(os.path.normcase(os.path.abspath(target)))
    return target


def download_all(logger: vkt_api.Logger, folder: str, written: Set[str]) -> List[str]:
    """Downloads the logger's recordings into `folder`, each into a file that
    this run has not written (`written`); returns the failures, in words."""
    failures: List[str] = []
    for entry in logger.recordings():
        target = free_target(folder, f"{logger.name}_{entry.name}", written)
        if os.path.basename(target) != f"{logger.name}_{entry.name}":
            print(f"{logger.name}: recording {entry.number} is stored as {entry.name}, as an earlier one is: "
                  f"into {target}", file=sys.stderr)
        try:
            logger.download(entry.number, target, resume=True,
                            progress=lambda held, total: show_progress(target, held, total))
            print(file=sys.stderr)
            print(f"{target}: {entry.size} bytes")
        except vkt_api.DownloadError as error:
            print(file=sys.stderr)
            failures.append(f"{target}: {error}")
    return failures


def main(arguments: List[str]) -> int:
    folder = arguments[0] if arguments else "."
    loggers = vkt_api.devices()
    if not loggers:
        print("no logger attached", file=sys.stderr)
        return 1
    failures: List[str] = []
    written: Set[str] = set()
    for device in loggers:
        try:
            with vkt_api.open(device.name) as logger:
                failures += download_all(logger, folder, written)
        except vkt_api.VktError as error:
            failures.append(f"{device.name}: {error}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        print("\ncancelled; the next run goes on where it stopped", file=sys.stderr)
        sys.exit(130)
