"""The Python module vkt_api against the emulated logger (vkt-logger-sim from $VKT_SIM)."""
import os
import subprocess
import threading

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


def test_recordings_as_rows(serve):
    serve("--recording", "1000000", "--recording", "56321")
    rows = vkt_api.recordings()
    assert vkt_api.count() == 2
    assert rows == [vkt_api.Recording(1, "RC000010VKT", "11.09.2009", "15:30:10", 1000000),
                    vkt_api.Recording(2, "RC000020VKT", "11.09.2009", "15:31:10", 56321)]


def test_control_and_status(serve):
    serve("--no-recordings", "--usb-address", "0x34")
    assert vkt_api.usb_address() == 0x34
    vkt_api.start()
    vkt_api.trigger()
    state = vkt_api.status()
    assert (state.trigger_count, state.record_number) == (1, 1)
    assert state.record_state_name == vkt_api.RECORD_STATES[state.record_state]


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


def test_download_to_the_fixed_target(serve, tmp_path, monkeypatch):
    serve("--recording", "56321")
    monkeypatch.setenv("HOME", str(tmp_path))
    path = vkt_api.download(1)
    assert path == str(tmp_path / "QuendixDownload" / "VKT.QZx")
    assert os.path.getsize(path) == 56321


def test_download_cancel_reports_the_file_size(serve, tmp_path):
    serve("--link", "usb2", "--recording", "1G")
    cancel = threading.Event()
    target = tmp_path / "big.bin"
    with pytest.raises(vkt_api.DownloadCancelled) as raised:
        vkt_api.download(1, str(target), progress=lambda *p: cancel.set(), cancel=cancel)
    size = target.stat().st_size
    assert raised.value.size == size
    assert 0 < size < 1 << 30 and size % CHUNK == 0
    assert f"holds {size} of {1 << 30} bytes" in str(raised.value)
    assert vkt_api.download_progress() == -1


def test_download_failing_callback_stops_the_worker(serve, tmp_path):
    serve("--link", "usb2", "--recording", "1G")

    def progress(percent, done, total):
        raise RuntimeError("display gone")

    target = tmp_path / "big.bin"
    with pytest.raises(RuntimeError, match="display gone"):
        vkt_api.download(1, str(target), progress=progress)
    size = target.stat().st_size
    assert size % CHUNK == 0 and size < 1 << 30
    assert vkt_api.download_progress() == -1
    assert target.stat().st_size == size  # the worker has ended: the file no longer grows


@pytest.mark.parametrize("number, path, error, cause", [
    (3, "x.bin", vkt_api.DownloadError, "there is no recording 3; the logger has 1"),
    (1, "/nonexistent/x.bin", vkt_api.DownloadError, "cannot write /nonexistent/x.bin"),
    (1, "/dev/null", vkt_api.DownloadError, "/dev/null is no regular file"),
])
def test_download_errors(serve, tmp_path, number, path, error, cause):
    serve("--recording", "1000")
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
    finally:
        vkt_api.set_logging(False)
    lines = (tmp_path / "VKT_API.log").read_bytes().decode().splitlines()
    assert [line.split("\t", 1)[1] for line in lines] == ["plain %d", "formatted 42 text"]
