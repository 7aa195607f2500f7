"""The Python module vkt_api against the emulated logger (vkt-logger-sim from $VKT_SIM)."""
import os
import re
import shutil
import signal
import sys
import subprocess
import threading
import time
from datetime import datetime

import pytest

import vkt_api

CHUNK = 56320


class Logger:
    """vkt-logger-sim serving a device directory of its own while the test runs."""

    def __init__(self, tmp_path, monkeypatch, *options):
        directory = tmp_path / "dev"
        self.process = subprocess.Popen([os.environ["VKT_SIM"], "--dir", str(directory), *options],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert "ready" in line, line
        monkeypatch.setenv("EZUSB_DEVICE_DIR", str(directory))
        monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


@pytest.fixture
def serve(tmp_path, monkeypatch):
    started = []

    def start(*options):
        logger = Logger(tmp_path, monkeypatch, *options)
        started.append(logger)
        return logger

    yield start
    for logger in started:
        logger.stop()


@pytest.fixture
def no_logger(tmp_path, monkeypatch):
    (tmp_path / "empty").mkdir(mode=0o700)
    monkeypatch.setenv("EZUSB_DEVICE_DIR", str(tmp_path / "empty"))
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))


def test_library_info_and_plug_state(serve, no_logger):
    assert vkt_api.library_info() == vkt_api.LibraryInfo("1.15", "11.09.2009")
    assert vkt_api.is_plugged() is False
    serve("--no-recordings")
    assert vkt_api.is_plugged() is True


def test_version_is_the_package_version():
    assert vkt_api.__version__ == os.environ["VKT_VERSION"]


def test_recordings_as_rows(serve):
    serve("--recording", "1000000", "--recording", "56321")
    rows = vkt_api.recordings()
    assert vkt_api.count() == 2
    assert rows == [vkt_api.Recording(1, "RC000010.VKT", "11.09.2009", "15:30:10", 1000000,
                                      datetime(2009, 9, 11, 15, 30, 10)),
                    vkt_api.Recording(2, "RC000020.VKT", "11.09.2009", "15:31:10", 56321,
                                      datetime(2009, 9, 11, 15, 31, 10))]


# The texts of a directory entry's bits, which may name no real moment.
@pytest.mark.parametrize("date, time_text, expected", [
    ("11.09.2009", "15:30:10", datetime(2009, 9, 11, 15, 30, 10)),
    ("29.02.2012", "23:59:58", datetime(2012, 2, 29, 23, 59, 58)),
    ("29.02.2011", "00:00:00", None),
    ("00.00.1980", "00:00:00", None),
    ("31.15.2107", "00:00:00", None),
    ("11.09.2009", "24:00:00", None),
    ("11.09.2009", "31:63:62", None),
    ("1.9.2009", "15:30:10", None),
    ("?", "?", None),
    ("", "", None),
])
def test_datetime_of_the_texts(date, time_text, expected):
    assert vkt_api._datetime_of(date, time_text) == expected


def test_record_states_are_an_int_enum():
    assert [int(s) for s in vkt_api.RecordState] == [0, 1, 2, 3]
    assert vkt_api.RecordState.WAITING_FOR_STOP == 2
    assert [s.label for s in vkt_api.RecordState] == list(vkt_api.RECORD_STATES)
    assert vkt_api.Status(vkt_api.RecordState(3), 0, 0).record_state_name == "Waiting for Record"
    assert vkt_api.Status(7, 0, 0).record_state_name == "unknown"


def test_control_and_status(serve):
    serve("--no-recordings", "--usb-address", "0x34")
    assert vkt_api.usb_address() == 0x34
    vkt_api.start()
    vkt_api.trigger()
    state = vkt_api.status()
    assert (state.trigger_count, state.record_number) == (1, 1)
    # The model has reached "Recording" or is still waiting for it.
    assert type(state.record_state) is vkt_api.RecordState
    assert state.record_state in (vkt_api.RecordState.RECORDING, vkt_api.RecordState.WAITING_FOR_RECORD)
    assert state.record_state_name == vkt_api.RECORD_STATES[state.record_state]


def test_threads_asking_one_logger_at_once_each_get_the_answer(serve):
    """A question holds the logger from its frame to the read of its reply:
    threads sharing one Logger do not take each other's answers."""
    serve("--no-recordings", "--usb-address", "0x34")
    threads = 4
    with vkt_api.Logger() as logger:
        start = threading.Barrier(threads)
        answers, failures = [], []

        def ask():
            start.wait()
            try:
                answers.append(logger.record_status())
            except vkt_api.VktError as error:
                failures.append(error)

        running = [threading.Thread(target=ask) for _ in range(threads)]
        for thread in running:
            thread.start()
        for thread in running:
            thread.join()
    assert failures == []
    assert [(a.trigger_count, a.record_number) for a in answers] == [(0, 0)] * threads


@pytest.mark.parametrize("call, cause", [
    (vkt_api.count, "no logger plugged in"),
    (vkt_api.recordings, "no logger plugged in"),
    (vkt_api.status, "no logger plugged in"),
    (vkt_api.usb_address, "no logger plugged in"),
    (vkt_api.start, "start not sent: no logger plugged in"),
    (vkt_api.trigger, "trigger not sent: no logger plugged in"),
    (vkt_api.erase_all, "cannot erase: no logger plugged in"),
    (lambda: vkt_api.download(1, "x.bin"), "no logger plugged in"),
])
def test_no_logger_names_the_cause(no_logger, call, cause):
    with pytest.raises(vkt_api.NoLoggerError, match=cause):
        call()


def test_download_with_progress(serve, tmp_path):
    serve("--recording", "1000000", "--recording", "3M")
    target = tmp_path / "three.bin"
    target.write_bytes(b"x" * (3 << 20))  # a leftover of the full size
    seen = []
    result = vkt_api.download(2, str(target), progress=lambda *p: seen.append(p))
    assert result == str(target)
    assert target.stat().st_size == 3 << 20
    percents = [p[0] for p in seen]
    assert percents == sorted(percents) and percents[-1] == 100
    assert all(total == 3 << 20 and 0 <= done <= total for _, done, total in seen)
    assert seen[-1] == (100, 3 << 20, 3 << 20)
    # None of the leftover's bytes stay.
    with open(target, "rb") as f:
        assert b"x" * 16 not in f.read(1 << 20)


def test_fixed_target_mirrors_the_library():
    assert vkt_api._fixed_target_on("nt") == "C:\\QuendixDownload\\VKT.QZx"


def test_download_to_the_fixed_target(serve, tmp_path, monkeypatch):
    serve("--recording", "56321")
    monkeypatch.setenv("HOME", str(tmp_path))
    path = vkt_api.download(1)
    assert path == str(tmp_path / "QuendixDownload" / "VKT.QZx")
    assert os.path.getsize(path) == 56321


def part_files(folder):
    return [name for name in os.listdir(folder) if ".vkt-" in name]


def test_download_cancel_reports_the_bytes_and_keeps_the_file(serve, tmp_path):
    serve("--link", "usb2", "--recording", "1G")
    cancel = threading.Event()
    target = tmp_path / "big.bin"
    target.write_bytes(b"the user's own")
    with pytest.raises(vkt_api.DownloadCancelled) as raised:
        vkt_api.download(1, str(target), progress=lambda *p: cancel.set(), cancel=cancel)
    size = raised.value.size
    assert 0 < size < 1 << 30 and size % CHUNK == 0
    assert str(raised.value) == (f"download cancelled after {size} of {1 << 30} bytes; "
                                 f"{target} is left as it was; the part copied was discarded")
    assert target.read_bytes() == b"the user's own"
    assert part_files(tmp_path) == []
    assert vkt_api.download_progress() == -1


def raise_in_progress(percent, done, total):
    raise RuntimeError("display gone")


def interrupt_after_start(monkeypatch):
    """Ctrl-C (SIGINT to the main thread) arriving as the library's download call starts."""
    real = vkt_api._lib.vktl_download_fd

    def start(*arguments):
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        return real(*arguments)

    monkeypatch.setattr(vkt_api._lib, "vktl_download_fd", start)


# Whatever exception leaves download() has cancelled the library's download
# and waited for its worker first: the next download starts and completes.
@pytest.mark.parametrize("arrange, progress, error", [
    (lambda monkeypatch: None, raise_in_progress, RuntimeError),
    (interrupt_after_start, None, KeyboardInterrupt),
])
def test_an_exception_leaving_download_ends_the_worker(serve, tmp_path, monkeypatch, arrange, progress, error):
    serve("--link", "usb2", "--recording", "1G", "--recording", "300K")
    target = tmp_path / "big.bin"
    target.write_bytes(b"the user's own")
    with monkeypatch.context() as patch:
        arrange(patch)
        with pytest.raises(error):
            vkt_api.download(1, str(target), progress=progress)
    assert vkt_api.download_progress() == -1
    assert target.read_bytes() == b"the user's own"
    assert part_files(tmp_path) == []
    assert vkt_api.download(2, str(target)) == str(target)
    assert target.stat().st_size == 300 << 10


# A download that does not end complete leaves the file at the target as it
# was: the logger gone between the listing and the start, a logger gone in the
# middle (a failed read), too little space on a small file system.
def test_an_unfinished_download_keeps_the_file(serve, tmp_path, monkeypatch):
    logger = serve("--link", "usb2", "--recording", "1G")
    target = tmp_path / "keep.bin"
    target.write_bytes(b"the user's own")
    real = vkt_api.recordings

    def listing_then_unplug():
        rows = real()
        logger.stop()
        return rows

    with monkeypatch.context() as patch:
        patch.setattr(vkt_api, "recordings", listing_then_unplug)
        with pytest.raises(vkt_api.NoLoggerError, match="did not start: no logger plugged in"):
            vkt_api.download(1, str(target))
    assert target.read_bytes() == b"the user's own"
    assert part_files(tmp_path) == []

    logger = serve("--link", "usb2", "--recording", "1G")
    with pytest.raises(vkt_api.DownloadError, match=f"stopped after .*; {target} is left as it was"):
        vkt_api.download(1, str(target), progress=lambda percent, *_: percent >= 1 and logger.stop())
    assert target.read_bytes() == b"the user's own"
    assert part_files(tmp_path) == []


def test_too_little_space_keeps_the_file(serve, tmp_path):
    small = tmp_path / "small"
    small.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", str(small)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("needs a small tmpfs of its own, and mounting one failed: " + mounted.stderr.strip())
    try:
        serve("--recording", "30M")
        target = small / "keep.bin"
        target.write_bytes(b"k" * (1 << 20))
        with pytest.raises(vkt_api.NotEnoughSpaceError, match=f"where {target} lies"):
            vkt_api.download(1, str(target))
        assert target.read_bytes() == b"k" * (1 << 20)
        assert part_files(small) == []
    finally:
        subprocess.run(["umount", "-l", str(small)], check=False)


# A logger that stops answering (SIGSTOP) in the middle: no progress for the
# stall limit, then the download is cancelled and DownloadError names the cause.
def test_a_stalled_logger_ends_the_download(serve, tmp_path, monkeypatch):
    monkeypatch.setattr(vkt_api, "_WORKER_END_WAIT", 2.0)  # a worker ends within 1.1 s of a cancel
    logger = serve("--link", "usb2", "--recording", "1G")
    target = tmp_path / "big.bin"
    target.write_bytes(b"the user's own")
    stopped = []
    threads_before = set(os.listdir("/proc/self/task"))

    def stop_the_logger(percent, done, total):
        if not stopped:
            logger.process.send_signal(signal.SIGSTOP)
            stopped.append(time.monotonic())

    try:
        with pytest.raises(vkt_api.DownloadError, match="the logger stopped answering") as raised:
            vkt_api.download(1, str(target), progress=stop_the_logger, stall_timeout=1.0)
        assert time.monotonic() - stopped[0] < 15
    finally:
        logger.process.send_signal(signal.SIGCONT)
    assert f"{target} is left as it was" in str(raised.value)
    assert target.read_bytes() == b"the user's own"
    assert part_files(tmp_path) == []
    # The worker goes on once the logger answers again, sees the cancel and ends.
    deadline = time.monotonic() + 30
    while vkt_api.download_progress() != -1 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert vkt_api.download_progress() == -1
    # Its last pause over, the worker thread is gone before the next test.
    while not set(os.listdir("/proc/self/task")) <= threads_before and time.monotonic() < deadline:
        time.sleep(0.1)
    assert set(os.listdir("/proc/self/task")) <= threads_before


@pytest.mark.parametrize("call", [
    lambda: vkt_api.download_start(2**32 + 2, "x.bin"),
    lambda: vkt_api.download_start(2**40, "x.bin"),
    lambda: vkt_api.download_start(-2**31 - 1, "x.bin"),
    lambda: vkt_api.download_start(1, "x\0.bin"),
    lambda: vkt_api.download_start(1, b"x\0.bin"),
    lambda: vkt_api.download(2**32 + 2, "x.bin"),
    lambda: vkt_api.download(1, "x\0.bin"),
    lambda: vkt_api.download(1, ""),
    lambda: vkt_api.log("a\0b\n"),
    lambda: vkt_api.log_format("%d\n", 2**32 + 2),
    lambda: vkt_api.log_format("%s\n", "a\0b"),
    # A format that does not match its values would have printf read what
    # was never passed (or write, for %n).
    lambda: vkt_api.log_format("value %s", 5),
    lambda: vkt_api.log_format("%n", 1),
    lambda: vkt_api.log_format("%s %s %s %s %s %s %s"),
    lambda: vkt_api.log_format("%d %d", 1),
    lambda: vkt_api.log_format("%d", 1, 2),
    lambda: vkt_api.log_format("%f", "x"),
    lambda: vkt_api.log_format("%*d", 3, 4),
    lambda: vkt_api.log_format("50 %"),
    lambda: vkt_api.download(1, "x.bin", stall_timeout=float("nan")),
    lambda: vkt_api.download(1, "x.bin", stall_timeout=-1),
])
def test_arguments_that_do_not_fit_are_refused(no_logger, call):
    with pytest.raises(ValueError):
        call()


# A logger name or a log text that is no text: bytes() would make b"" of 0
# or [] (the first logger, silently) and NULs of 2.
@pytest.mark.parametrize("call", [
    lambda: vkt_api.Logger(0),
    lambda: vkt_api.Logger([]),
    lambda: vkt_api.Logger(2),
    lambda: vkt_api.open(0),
    lambda: vkt_api.log(0),
    lambda: vkt_api.log_format(2),
])
def test_names_and_texts_that_are_no_text_are_type_errors(no_logger, call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("number, path, error, cause", [
    (3, "x.bin", vkt_api.DownloadError, "there is no recording 3; the logger has 1"),
    (1, "/nonexistent/x.bin", vkt_api.DownloadError, "cannot write /nonexistent/x.bin: No such file or directory"),
    (1, "/dev/null", vkt_api.DownloadError, "/dev/null is no regular file"),
    (1, "file/x.bin", vkt_api.DownloadError, "cannot write .*/file/x.bin: Not a directory"),
])
def test_download_errors(serve, tmp_path, number, path, error, cause):
    serve("--recording", "1000")
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(error, match=cause):
        vkt_api.download(number, path if path.startswith("/") else str(tmp_path / path))


def test_erase(serve):
    serve("--recording", "1000", "--erase-time", "300")
    vkt_api.erase(poll_interval=0.2)
    assert vkt_api.erase_in_progress() is False
    assert vkt_api.recordings() == []


def test_log_lines(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vkt_api.set_logging(True)
    try:
        vkt_api.log("plain %d\n")
        vkt_api.log_format("formatted %d %s\n", 42, "text")
        vkt_api.log_format("%5.1f %lld %ld %x %% %s\n", 2, 2**40, -5, 255, b"bytes")
    finally:
        vkt_api.set_logging(False)
    lines = (tmp_path / "VKT_API.log").read_bytes().decode().splitlines()
    assert [line.split("\t", 1)[1] for line in lines] == ["plain %d", "formatted 42 text",
                                                          "  2.0 1099511627776 -5 ff % bytes"]


# ---- What download() does with the target, beside other callers ----------------

def test_an_existing_target_keeps_its_permissions_and_links_are_followed(serve, tmp_path):
    serve("--recording", "100000")
    reference = tmp_path / "reference.bin"
    vkt_api.download(1, str(reference))
    private = tmp_path / "private.bin"
    private.write_bytes(b"old")
    private.chmod(0o640)
    os.chown(private, 1234, 5678)
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "data.bin").write_bytes(b"old")
    (tmp_path / "link.bin").symlink_to("real/data.bin")
    (tmp_path / "dangling.bin").symlink_to("real/new.bin")
    for name in ("private.bin", "link.bin", "dangling.bin", "%0250d.bin" % 0):
        assert vkt_api.download(1, str(tmp_path / name)) == str(tmp_path / name)
    st = private.stat()
    assert (st.st_mode & 0o777, st.st_uid, st.st_gid) == (0o640, 1234, 5678)
    assert private.read_bytes() == reference.read_bytes()
    assert (tmp_path / "link.bin").is_symlink() and (tmp_path / "dangling.bin").is_symlink()
    for written in ("real/data.bin", "real/new.bin", "%0250d.bin" % 0):
        assert (tmp_path / written).read_bytes() == reference.read_bytes(), written
    assert part_files(tmp_path) == [] and part_files(tmp_path / "real") == []


def test_a_folder_that_refuses_new_files_is_named(serve, tmp_path, monkeypatch):
    serve("--recording", "1000")
    target = tmp_path / "file.bin"
    target.write_bytes(b"old")
    real_open = os.open

    def refusing_parts(path, *args, **kwargs):
        if ".vkt-" in os.fspath(path):
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(vkt_api.os, "open", refusing_parts)
    with pytest.raises(vkt_api.DownloadError,
                       match=f"cannot write {target}: no file can be made in its folder {tmp_path} "
                             r"\(Permission denied\)"):
        vkt_api.download(1, str(target))
    assert target.read_bytes() == b"old"


def test_a_link_put_in_the_place_of_the_part_gets_nothing(serve, tmp_path, monkeypatch):
    serve("--recording", "100000")
    victim = tmp_path / "victim.txt"
    victim.write_text("the user's")
    target = tmp_path / "swapped.bin"
    target.write_bytes(b"old")
    real_download = vkt_api._lib.vktl_download_fd

    def swap_then_download(logger, number, fd, *rest):
        # Another program that may write the folder puts a link to a file of
        # the user's in the place of the part's name.
        name = os.readlink(f"/proc/self/fd/{fd}")
        os.symlink(victim, name + ".swap")
        os.replace(name + ".swap", name)
        return real_download(logger, number, fd, *rest)

    monkeypatch.setattr(vkt_api._lib, "vktl_download_fd", swap_then_download)
    with pytest.raises(vkt_api.DownloadError, match="was replaced by another file during the download; "
                                                     f"{target} is left as it was"):
        vkt_api.download(1, str(target))
    assert victim.read_text() == "the user's"
    assert target.read_bytes() == b"old"


NOBODY = 65534


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="links of another user need root")
@pytest.mark.parametrize("links, target, refused, written", [
    # (owner, link, where it leads) ...; the download's target; the link refused, or None and the file written
    ([(NOBODY, "shared/rec.vkt", "../victim.txt")], "shared/rec.vkt", "shared/rec.vkt", None),
    ([(NOBODY, "shared/rec.vkt", "{tmp}/victim.txt")], "shared/rec.vkt", "shared/rec.vkt", None),
    ([(NOBODY, "shared/rec.vkt", "../private/new.vkt")], "shared/rec.vkt", "shared/rec.vkt", None),
    ([(0, "shared/chain.vkt", "rec.vkt"), (NOBODY, "shared/rec.vkt", "../victim.txt")], "shared/chain.vkt",
     "shared/rec.vkt", None),
    ([(0, "shared/rec.vkt", "../victim.txt")], "shared/rec.vkt", None, "victim.txt"),
    ([(NOBODY, "sticky-own/rec.vkt", "../victim.txt")], "sticky-own/rec.vkt", None, "victim.txt"),
    ([(NOBODY, "open/rec.vkt", "../victim.txt")], "open/rec.vkt", None, "victim.txt"),
])
def test_a_link_of_another_user_in_a_shared_folder(serve, tmp_path, links, target, refused, written):
    # As the kernel's protected_symlinks rule follows links, whatever that
    # setting is here: another user's link in a sticky folder that every user
    # may write is followed only when that user owns the folder.
    serve("--recording", "70001")
    reference = tmp_path / "reference.bin"
    vkt_api.download(1, str(reference))
    for name, mode, owner in (("shared", 0o1777, 0), ("sticky-own", 0o1777, NOBODY), ("open", 0o777, 0),
                              ("private", 0o700, 0)):
        (tmp_path / name).mkdir()
        os.chown(tmp_path / name, owner, owner)
        (tmp_path / name).chmod(mode)
    victim = tmp_path / "victim.txt"
    victim.write_text("root's")
    victim.chmod(0o600)
    for owner, link, to in links:
        os.symlink(to.format(tmp=tmp_path), tmp_path / link)
        os.lchown(tmp_path / link, owner, owner)
    path = str(tmp_path / target)
    if refused is None:
        assert vkt_api.download(1, path) == path
        assert (tmp_path / written).read_bytes() == reference.read_bytes()
    else:
        with pytest.raises(vkt_api.DownloadError) as raised:
            vkt_api.download(1, path)
        link = str(tmp_path / refused)
        assert str(raised.value) == (
            f"refused to follow the symbolic link {link}: it belongs to nobody (uid 65534), in the sticky folder "
            f"{os.path.dirname(link)} that every user may write and root (uid 0) owns; such a link is followed only "
            f"when it is this user's or the folder owner's; nothing was written")
        assert raised.value.status == vkt_api.StatusCode.BAD_ARGUMENT
        assert victim.read_text() == "root's" and os.listdir(tmp_path / "private") == []
        with pytest.raises(vkt_api.DownloadError, match="refused to follow the symbolic link"):
            with vkt_api.open() as logger:
                logger.download(1, path)
        assert victim.read_text() == "root's" and os.listdir(tmp_path / "private") == []
    for name in ("shared", "sticky-own", "open", "private"):
        assert part_files(tmp_path / name) == []


def test_an_erase_during_a_download(serve, tmp_path):
    serve("--recording", "8M", "--link", "4e6:125", "--erase-time", "100")
    target = tmp_path / "erased.bin"
    target.write_bytes(b"old")
    outcome = {}

    def erase_here():
        # In this process: refused while the download runs.
        try:
            vkt_api.erase_all()
        except vkt_api.VktError as error:
            outcome["here"] = str(error)
        # In another process: the logger erases, and the download does not
        # end as one.
        outcome["there"] = subprocess.run(
            [sys.executable, "-c", "import vkt_api; vkt_api.erase(poll_interval=0.1)"],
            env=os.environ, capture_output=True, text=True, timeout=60)

    def progress(percent, done, total):
        if percent >= 1 and "thread" not in outcome:
            outcome["thread"] = threading.Thread(target=erase_here)
            outcome["thread"].start()

    with pytest.raises(vkt_api.DownloadError, match="recording 1 changed on the logger during the download"):
        vkt_api.download(1, str(target), progress=progress)
    outcome["thread"].join()
    assert outcome["here"] == "cannot erase while a download runs in this process"
    assert outcome["there"].returncode == 0, outcome["there"].stderr
    assert target.read_bytes() == b"old"
    assert part_files(tmp_path) == []


def test_download_start_and_fork_beside_a_running_download(serve, tmp_path):
    serve("--recording", "4M", "--recording", "70000", "--link", "4e6:125")
    seen = {}

    def progress(percent, done, total):
        if percent < 1 or "start" in seen:
            return
        # A second start would cancel the running download in the library.
        try:
            vkt_api.download_start(2, str(tmp_path / "second.bin"))
            seen["start"] = "started"
        except vkt_api.DownloadError as error:
            seen["start"] = str(error)
        # A child forked now downloads on its own.
        child = os.fork()
        if child == 0:
            code = 1
            try:
                code = 0 if vkt_api.download(2, str(tmp_path / "child.bin")) else 1
            finally:
                os._exit(code)
        seen["child"] = os.waitpid(child, 0)[1]

    vkt_api.download(1, str(tmp_path / "first.bin"), progress=progress)
    assert seen["start"] == "a download is already running in this process (download())"
    assert seen["child"] == 0
    assert (tmp_path / "first.bin").stat().st_size == 4 << 20
    assert (tmp_path / "child.bin").stat().st_size == 70000
    assert not (tmp_path / "second.bin").exists()


def test_a_full_directory_lists_its_last_record_read_and_says_so(serve, tmp_path):
    options = []
    for i in range(1700):
        options += ["--recording", str(1001 + i)]
    serve(*options)
    with pytest.warns(vkt_api.DirectoryFullWarning, match="recordings after number 1597 cannot be listed"):
        rows = vkt_api.recordings()
    assert len(rows) == 1597 and rows[-1].name == "RC015970.VKT" and rows[-1].size == 2597
    with pytest.warns(vkt_api.DirectoryFullWarning):
        assert vkt_api.count() == 1597
        vkt_api.download(1597, str(tmp_path / "last.bin"))
    assert (tmp_path / "last.bin").stat().st_size == 2597



# ---- The handles: devices(), Logger ---------------------------------------------

def reference(tmp_path, number, *plans):
    """Recording `number` as mtools copies it from an image of a volume with
    `plans` (a recording's bytes depend on its number and offset only)."""
    if not shutil.which("mcopy"):
        pytest.skip("needs mcopy (mtools)")
    image = tmp_path / f"volume-{number}-{'-'.join(plans)}.img"
    options = [option for plan in plans for option in ("--recording", plan)]
    subprocess.run([os.environ["VKT_SIM"], *options, "--write-image", str(image)], check=True, capture_output=True)
    copy = tmp_path / f"{image.name}.{number}"
    subprocess.run(["mcopy", "-n", "-i", f"{image}@@1M", f"::RC{number:05d}0.VKT", str(copy)], check=True,
                   env={**os.environ, "MTOOLS_SKIP_CHECK": "1"}, capture_output=True)
    return copy.read_bytes()


def test_devices_lists_every_logger_by_name(serve, monkeypatch):
    monkeypatch.setenv("VKT_DEVICES", "socket")  # a USB logger of the machine stays out
    serve("--slot", "1", "--recording", "1000")
    assert vkt_api.devices() == [vkt_api.Device("Ezusb-1", "socket")]
    serve("--slot", "0", "--recording", "2000")
    assert vkt_api.devices() == [vkt_api.Device("Ezusb-0", "socket"), vkt_api.Device("Ezusb-1", "socket")]
    assert [vkt_api.Logger(d.name).recordings()[0].size for d in vkt_api.devices()] == [2000, 1000]


def test_a_logger_is_a_context_manager_that_closes_its_handle(serve):
    serve("--slot", "1", "--recording", "1000", "--usb-address", "0x34")
    with vkt_api.open() as logger:  # the first that answers
        assert (logger.name, logger.plugged(), logger.usb_address()) == ("Ezusb-1", True, 0x34)
    with pytest.raises(vkt_api.VktError, match="Ezusb-1: the handle is closed"):
        logger.recordings()
    with pytest.raises(vkt_api.NoLoggerError, match="no logger Ezusb-2") as raised:
        vkt_api.Logger("Ezusb-2")
    assert raised.value.status is vkt_api.StatusCode.NOT_FOUND


def test_open_waits_for_a_logger_plugged_in_later(serve):
    serve("--slot", "0", "--no-recordings")
    later = threading.Timer(0.5, serve, ("--slot", "2", "--recording", "3000"))
    later.start()
    try:
        with vkt_api.Logger("Ezusb-2", wait=60) as logger:
            assert [r.size for r in logger] == [3000]
    finally:
        later.join()


def test_recordings_and_recording_control_of_a_logger(serve):
    serve("--recording", "1000000", "--recording", "56321")
    with vkt_api.open("Ezusb-0") as logger:
        rows = logger.recordings()
        assert rows == [
            vkt_api.Entry(1, "RC000010.VKT", 1000000, datetime(2009, 9, 11, 15, 30, 10), (2009, 9, 11, 15, 30, 10)),
            vkt_api.Entry(2, "RC000020.VKT", 56321, datetime(2009, 9, 11, 15, 31, 10), (2009, 9, 11, 15, 31, 10))]
        assert list(logger) == rows
    # In a process of its own: the logger's record-state model refuses a
    # second start in the 20 s after one, and says why; another process (this
    # one) sees the same state.
    control = subprocess.run([sys.executable, "-c", """if True:
        import vkt_api
        with vkt_api.open() as logger:
            logger.record_start()
            logger.record_trigger()
            state = logger.record_status()
            print(state.trigger_count, state.record_number)
            try:
                logger.record_start()
            except vkt_api.LoggerError as error:
                print(error.status.name, error, sep="; ")
        """], env=os.environ, capture_output=True, text=True, timeout=60)
    lines = control.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == "1 1", control.stderr
    assert re.fullmatch(r"DENIED; start: refused by the record state \(start refused: a recording started \d+ s ago "
                        r"is waiting for record \(20 s\)\)", lines[1]), lines
    with vkt_api.open("Ezusb-0") as logger:
        assert logger.record_status().record_state is vkt_api.RecordState.WAITING_FOR_RECORD


def test_download_is_byte_exact_and_replaces_the_target(serve, tmp_path):
    serve("--recording", "1000000", "--recording", "3000001")
    target = tmp_path / "two.bin"
    target.write_bytes(b"x" * 4000000)
    seen = []
    with vkt_api.open() as logger:
        assert logger.download(2, target, progress=lambda *p: seen.append(p)) == str(target)
    assert target.read_bytes() == reference(tmp_path, 2, "1000000", "3000001")
    assert seen[0] == (CHUNK, 3000001) and seen[-1] == (3000001, 3000001)
    assert [held for held, _ in seen] == sorted(held for held, _ in seen)
    assert part_files(tmp_path) == []


def test_two_loggers_download_at_once_on_two_threads(serve, tmp_path):
    plans = {0: ("2000000",), 1: ("100", "1500001")}
    for slot, sizes in plans.items():
        serve("--slot", str(slot), *[o for size in sizes for o in ("--recording", size)])
    # Each download waits at its first chunk for the other's: downloads that
    # took turns would never meet there.
    met = threading.Barrier(2, timeout=60)
    results = {}

    def fetch(slot):
        first = []

        def progress(held, total):
            if not first:
                first.append(held)
                met.wait()

        try:
            with vkt_api.Logger(f"Ezusb-{slot}") as logger:
                results[slot] = logger.download(len(plans[slot]), tmp_path / f"from{slot}.bin", progress=progress)
        except Exception as error:
            results[slot] = error

    threads = [threading.Thread(target=fetch, args=(slot,)) for slot in plans]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {slot: str(tmp_path / f"from{slot}.bin") for slot in plans}
    for slot, sizes in plans.items():
        assert (tmp_path / f"from{slot}.bin").read_bytes() == reference(tmp_path, len(sizes), *sizes)


def cancel_after(chunks, cancel, seen):
    """A progress function that holds the download after `chunks` chunks until
    another thread has set `cancel` (and tried an erase, which the library
    refuses while the download runs)."""
    held_up, done = threading.Event(), threading.Event()

    def other_thread():
        held_up.wait(60)
        try:
            with vkt_api.open() as logger:
                logger.erase_all()
        except vkt_api.VktError as error:
            seen["erase"] = error.status
        cancel.set()
        done.set()

    def progress(held, total):
        seen.setdefault("first", held)
        if held == chunks * CHUNK:
            held_up.set()
            done.wait(60)

    thread = threading.Thread(target=other_thread)
    thread.start()
    return progress, thread


@pytest.mark.parametrize("cancel", [vkt_api.CancelToken, threading.Event])
def test_a_download_cancelled_from_another_thread(serve, tmp_path, cancel):
    serve("--recording", "3M")
    target = tmp_path / "keep.bin"
    target.write_bytes(b"old")
    token, seen = cancel(), {}
    progress, thread = cancel_after(2, token, seen)
    with vkt_api.open() as logger, pytest.raises(vkt_api.DownloadCancelled) as raised:
        logger.download(1, target, progress=progress, cancel=token)
    thread.join()
    assert seen["erase"] is vkt_api.StatusCode.IN_USE
    assert (raised.value.status, raised.value.size, raised.value.part) == (vkt_api.StatusCode.CANCELLED, 2 * CHUNK,
                                                                          None)
    assert str(raised.value) == (f"download cancelled after {2 * CHUNK} of {3 << 20} bytes; "
                                 f"{target} is left as it was; the part copied was discarded")
    assert target.read_bytes() == b"old"
    assert part_files(tmp_path) == []


def test_ctrl_c_during_a_logger_download(serve, tmp_path):
    serve("--link", "usb2", "--recording", "256M")
    target = tmp_path / "keep.bin"
    target.write_bytes(b"old")
    first = threading.Event()
    # Sent from another thread: it arrives while the library's call runs,
    # and comes out as KeyboardInterrupt once the call has returned.
    ctrl_c = threading.Thread(target=lambda: first.wait(60) and signal.pthread_kill(threading.main_thread().ident,
                                                                                     signal.SIGINT))
    ctrl_c.start()
    with vkt_api.open() as logger:
        with pytest.raises(KeyboardInterrupt):
            logger.download(1, target, progress=lambda held, total: first.set())
        ctrl_c.join()
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        assert target.read_bytes() == b"old" and part_files(tmp_path) == []
        assert [r.size for r in logger] == [256 << 20]  # the handle goes on


# The kept part of recording 1 of the emulator with one recording of `size`
# bytes, named as vkt download --resume names it.
RESUME_PART = {3 * CHUNK + 1000: ".keep.bin.vkt-partial-667cf5ab", 1 << 20: ".keep.bin.vkt-partial-0d483a69"}


def test_a_cancelled_download_resumes_where_its_part_ends(serve, tmp_path):
    size = 3 * CHUNK + 1000
    serve("--recording", str(size))
    target = tmp_path / "keep.bin"
    target.write_bytes(b"old")
    token, seen = vkt_api.CancelToken(), {}
    progress, thread = cancel_after(2, token, seen)
    with vkt_api.open() as logger:
        with pytest.raises(vkt_api.DownloadCancelled) as raised:
            logger.download(1, target, resume=True, progress=progress, cancel=token)
        thread.join()
        part = tmp_path / RESUME_PART[size]
        assert (raised.value.size, raised.value.part) == (2 * CHUNK, str(part))
        assert part.stat().st_size == 2 * CHUNK and target.read_bytes() == b"old"
        seen.clear()
        assert logger.download(1, target, resume=True, progress=lambda held, total: seen.setdefault("first", held))
    assert seen["first"] == 3 * CHUNK  # the next chunk after the part's
    assert target.read_bytes() == reference(tmp_path, 1, str(size))
    assert part_files(tmp_path) == []


def test_a_part_of_other_bytes_is_discarded_and_the_download_starts_over(serve, tmp_path):
    # The part as another logger's recording of the same name, size and date
    # would leave it: the same name, other bytes.
    size = 3 * CHUNK + 1000
    serve("--recording", str(size))
    target = tmp_path / "keep.bin"
    part = tmp_path / RESUME_PART[size]
    part.write_bytes(bytes(b ^ 0x5A for b in reference(tmp_path, 1, str(size))[:2 * CHUNK]))
    told = []
    with vkt_api.open() as logger:
        with pytest.warns(vkt_api.PartMismatchWarning,
                          match=f"the part {part} did not match recording 1 .*; downloaded from the start"):
            assert logger.download(1, target, resume=True, progress=lambda held, total: told.append(held))
    assert told[0] == 0 and told[1:] == [CHUNK, 2 * CHUNK, 3 * CHUNK, size]
    assert target.read_bytes() == reference(tmp_path, 1, str(size))
    assert part_files(tmp_path) == []


def stop_at_first_chunk(emulator):
    return lambda held, total: emulator.stop()


def a_folder(target, part, victim):
    target.unlink()
    target.mkdir()


def a_linked_part(target, part, victim):
    part.symlink_to(victim)


def a_part_of_another_user(target, part, victim):
    part.write_bytes(victim.read_bytes())
    os.chown(part, 1234, 1234)


def a_part_with_a_second_name(target, part, victim):
    os.link(victim, part)


# How a Logger's download ends, beside a target that stays as it was and a
# resumable part of the user's that nothing writes.
@pytest.mark.parametrize("number, arrange, progress, status, cause", [
    (3, None, None, "NO_RECORDING", "there is no recording 3; the logger has 1"),
    (1, a_folder, None, "BAD_ARGUMENT", "keep.bin is no regular file"),
    (1, a_linked_part, None, "BAD_ARGUMENT", "cannot resume into .*keep.bin: .* is a symbolic link, which is not "
     r"followed \(remove it, or download without resume\)"),
    (1, a_part_of_another_user, None, "BAD_ARGUMENT", "cannot resume into .*: .* belongs to another user"),
    (1, a_part_with_a_second_name, None, "BAD_ARGUMENT", r"cannot resume into .*: .* has other names \(hard links\)"),
    (1, None, stop_at_first_chunk, "GONE",
     rf"the download stopped after {CHUNK} of {1 << 20} bytes \(the logger has gone\); .*keep.bin is left as it "
     "was; the part copied was discarded"),
])
def test_download_results(serve, tmp_path, number, arrange, progress, status, cause):
    emulator = serve("--recording", "1M")
    target = tmp_path / "keep.bin"
    target.write_bytes(b"old")
    victim = tmp_path / "victim"
    victim.write_bytes(b"the user's")
    part = tmp_path / RESUME_PART[1 << 20]
    if arrange:
        arrange(target, part, victim)
    with vkt_api.open() as logger, pytest.raises(vkt_api.DownloadError, match=cause) as raised:
        logger.download(number, target, resume=arrange is not None and arrange is not a_folder,
                        progress=progress(emulator) if progress else None)
    assert raised.value.status is vkt_api.StatusCode[status]
    assert target.is_dir() if arrange is a_folder else target.read_bytes() == b"old"
    assert victim.read_bytes() == b"the user's"
    if arrange in (None, a_folder):
        assert part_files(tmp_path) == []
    else:  # a part that is not the user's own is neither written nor removed
        assert part_files(tmp_path) == [part.name] and part.read_bytes() == b"the user's"
