"""vkt_api: the USB data logger from Python, through the VKT_API library (ctypes).

Every function raises a VktError subclass that names the cause instead of
returning a status code. The library is found through $VKT_API_LIBRARY, then
beside an installed copy of this module, then by the system's loader.

    import vkt_api
    for rec in vkt_api.recordings():
        print(rec.number, rec.name, rec.size)
    vkt_api.download(1, "one.bin", progress=lambda pct, done, total: print(pct))
"""

import ctypes
import os
import threading
import time
from dataclasses import dataclass
from typing import Callable, List, Optional, Union

__all__ = [
    "VktError", "NoLoggerError", "LoggerError", "DownloadError", "NotEnoughSpaceError",
    "OutOfSpaceError", "DownloadCancelled", "LibraryInfo", "Recording", "Status",
    "RECORD_STATES", "library_info", "set_logging", "log", "log_format", "is_plugged",
    "start", "stop", "trigger", "usb_address", "status", "erase_all", "erase_in_progress",
    "erase", "count", "recordings", "download_start", "download_progress", "download_cancel",
    "fixed_download_target", "download",
]

# Set when the module is installed: the library's folder relative to this file.
_INSTALLED_LIBRARY_DIR = None
_SONAME = "libVKT_API.so.1"


class VktError(Exception):
    """A call to the logger failed; the message names the cause."""


class NoLoggerError(VktError):
    """No logger answers."""


class LoggerError(VktError):
    """The logger answered, but not as needed (directory, status reply)."""


class DownloadError(VktError):
    """A download did not start or did not finish."""


class NotEnoughSpaceError(DownloadError):
    """The target's file system has less free space than the recording."""


class OutOfSpaceError(DownloadError):
    """The target's file system ran out of space during the download."""


class DownloadCancelled(DownloadError):
    """The download was cancelled; `size` is what the file holds."""

    def __init__(self, message: str, size: int):
        super().__init__(message)
        self.size = size


@dataclass(frozen=True)
class LibraryInfo:
    version: str
    date: str


@dataclass(frozen=True)
class Recording:
    number: int  # from 1, the number download() takes
    name: str
    date: str
    time: str
    size: Optional[int]  # bytes; None when the logger gives no number


RECORD_STATES = ("Stopped", "Recording", "Waiting for Stop", "Waiting for Record")


@dataclass(frozen=True)
class Status:
    record_state: int
    trigger_count: int
    record_number: int

    @property
    def record_state_name(self) -> str:
        return RECORD_STATES[self.record_state] if self.record_state < len(RECORD_STATES) else "unknown"


class _FileInfoRow(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * 12), ("date", ctypes.c_char * 12), ("time", ctypes.c_char * 12),
                ("size", ctypes.c_char * 12), ("reserved", ctypes.c_char * 12)]


def _load():
    candidates = []
    if os.environ.get("VKT_API_LIBRARY"):
        candidates.append(os.environ["VKT_API_LIBRARY"])
    if _INSTALLED_LIBRARY_DIR is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        candidates.append(os.path.normpath(os.path.join(here, _INSTALLED_LIBRARY_DIR, _SONAME)))
    candidates.append(_SONAME)
    errors = []
    for candidate in candidates:
        if os.sep in candidate and not os.path.exists(candidate):
            errors.append(f"{candidate}: no such file")
            continue
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(str(error))
    raise ImportError("vkt_api: cannot load the VKT_API library (" + "; ".join(errors) + ")")


_lib = _load()
_c_int_p = ctypes.POINTER(ctypes.c_int)
for _name, _args, _result in [
    ("TTT_LogPuts", [ctypes.c_char_p], None),
    ("VKT_LogDLL", [ctypes.c_int], ctypes.c_int),
    ("VKT_GetDLLInfo", [ctypes.c_char_p, ctypes.c_char_p], ctypes.c_int),
    ("VKT_IsDatenloggerPluged", [ctypes.POINTER(ctypes.c_char)], ctypes.c_int),
    ("VKT_RecordStart", [], ctypes.c_int),
    ("VKT_RecordStop", [], ctypes.c_int),
    ("VKT_RecordTrigger", [], ctypes.c_int),
    ("VKT_RecordGetUSBAdr", [ctypes.POINTER(ctypes.c_ubyte)], ctypes.c_int),
    ("VKT_RecordGetStatus", [ctypes.POINTER(ctypes.c_ubyte), ctypes.POINTER(ctypes.c_ushort),
                             ctypes.POINTER(ctypes.c_ushort)], ctypes.c_int),
    ("VKT_DeleteAllFiles", [], ctypes.c_int),
    ("VKT_DeleteAllFiles_IsWorking", [], ctypes.c_int),
    ("VKT_GetNumberOfRecords", [_c_int_p], ctypes.c_int),
    ("VKT_GetFileInfo", [ctypes.c_void_p, ctypes.c_uint], ctypes.c_int),
    ("VKT_DownloadStart", [ctypes.c_int, ctypes.c_char_p], ctypes.c_int),
    ("VKT_DownloadStart2", [ctypes.c_int], ctypes.c_int),
    ("VKT_DownloadCancel", [], ctypes.c_int),
    ("VKT_DownloadGetProgress", [], ctypes.c_int),
]:
    _function = getattr(_lib, _name)
    _function.argtypes = _args
    _function.restype = _result
_lib.TTT_LogPrintf.restype = None  # variadic: arguments are converted per call


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("latin-1")


# ---- Library frame and log ----------------------------------------------------

def library_info() -> LibraryInfo:
    """The library's version ("1.15") and date ("11.09.2009")."""
    version = ctypes.create_string_buffer(16)
    date = ctypes.create_string_buffer(16)
    if _lib.VKT_GetDLLInfo(version, date) != 0:
        raise VktError("the library gave no version")
    return LibraryInfo(_text(version.raw), _text(date.raw))


def set_logging(on: bool) -> None:
    """Switches the diagnostic log VKT_API.log in the current directory on or off."""
    _lib.VKT_LogDLL(1 if on else 0)


def log(text: str) -> None:
    """Writes `text` as it stands as one line of the diagnostic log (add "\\n" yourself)."""
    _lib.TTT_LogPuts(text.encode())


def log_format(format: str, *values: Union[int, float, str, bytes]) -> None:
    """Writes one log line, `format` expanded with `values` by the printf rules."""
    converted = []
    for value in values:
        if isinstance(value, bool) or isinstance(value, int):
            converted.append(ctypes.c_longlong(value) if "ll" in format else ctypes.c_int(value))
        elif isinstance(value, float):
            converted.append(ctypes.c_double(value))
        elif isinstance(value, str):
            converted.append(value.encode())
        elif isinstance(value, bytes):
            converted.append(value)
        else:
            raise TypeError(f"log_format: cannot pass a {type(value).__name__} to printf")
    _lib.TTT_LogPrintf(format.encode(), *converted)


def is_plugged() -> bool:
    """Whether a logger can be opened."""
    plugged = ctypes.c_char(0)
    _lib.VKT_IsDatenloggerPluged(ctypes.byref(plugged))
    return plugged.value != b"\0"


def _no_logger_or(cause: str) -> VktError:
    return LoggerError(cause) if is_plugged() else NoLoggerError("no logger plugged in")


# ---- Recording control and status -----------------------------------------------

def _command(call, name: str) -> None:
    if call() != 0:
        raise NoLoggerError(f"{name} not sent: no logger plugged in")


def start() -> None:
    """Sends the start command (a start the record-state model refuses is not an error)."""
    _command(_lib.VKT_RecordStart, "start")


def stop() -> None:
    """Sends the stop command (a stop the record-state model refuses is not an error)."""
    _command(_lib.VKT_RecordStop, "stop")


def trigger() -> None:
    """Sends a trigger."""
    _command(_lib.VKT_RecordTrigger, "trigger")


def usb_address() -> int:
    """The logger's USB address (takes 1 s)."""
    address = ctypes.c_ubyte(0)
    if _lib.VKT_RecordGetUSBAdr(ctypes.byref(address)) != 0:
        raise _no_logger_or("the logger did not report its USB address")
    return address.value


def status() -> Status:
    """Record state (this process's model), trigger count and record number (takes 1.3 s)."""
    state = ctypes.c_ubyte(0)
    triggers = ctypes.c_ushort(0)
    record = ctypes.c_ushort(0)
    if _lib.VKT_RecordGetStatus(ctypes.byref(state), ctypes.byref(triggers), ctypes.byref(record)) != 0:
        raise _no_logger_or("the logger did not answer the status query")
    return Status(state.value, triggers.value, record.value)


# ---- Delete all ---------------------------------------------------------------------

def erase_all() -> None:
    """Tells the logger to erase all recordings; erase_in_progress() follows it."""
    if _lib.VKT_DeleteAllFiles() != 0:
        if is_plugged():
            raise LoggerError("the library could not start watching the erasure")
        raise NoLoggerError("cannot erase: no logger plugged in")


def erase_in_progress() -> bool:
    """True from erase_all() until the logger reports that it has finished."""
    return _lib.VKT_DeleteAllFiles_IsWorking() != 0


def erase(timeout: float = 185.0, poll_interval: float = 1.0) -> None:
    """Erases all recordings and waits for the logger to finish."""
    erase_all()
    deadline = time.monotonic() + timeout
    while erase_in_progress():
        if time.monotonic() > deadline:
            raise LoggerError(f"the logger still reports busy after {timeout:g} s")
        time.sleep(poll_interval)


# ---- Recording list ---------------------------------------------------------------

def count() -> int:
    """The number of recordings on the logger."""
    number = ctypes.c_int(0)
    if _lib.VKT_GetNumberOfRecords(ctypes.byref(number)) != 0:
        raise _no_logger_or("the logger's directory cannot be located")
    if number.value < 0:
        raise LoggerError("the logger's directory cannot be read")
    return number.value


def recordings() -> List[Recording]:
    """The recordings, numbered from 1. LoggerError when the logger's directory
    cannot be read (also when the list comes back shorter than the count)."""
    number = count()
    if number == 0:
        return []
    rows = (_FileInfoRow * number)()
    if _lib.VKT_GetFileInfo(rows, number) != 0:
        raise _no_logger_or("the logger did not list its recordings")
    result = []
    for index, row in enumerate(rows):
        # The library fills a row for which its second read of the directory
        # found no recording with "?" in every text and still reports
        # success; a real row always has a date of ten characters.
        if _text(bytes(row)[12:24]) == "?":
            raise LoggerError("the logger's directory cannot be read: the list found %d of the %d "
                              "recordings it counted" % (index, number))
        # A size of 12 or more digits runs on into the reserved bytes.
        size_text = _text(bytes(row)[36:60])
        result.append(Recording(index + 1, _text(bytes(row)[0:12]), _text(bytes(row)[12:24]),
                                _text(bytes(row)[24:36]), int(size_text) if size_text.isdigit() else None))
    return result


# ---- Download -----------------------------------------------------------------------

def download_start(number: int, path: Optional[str] = None) -> None:
    """Starts the library's download of recording `number` into `path` (the fixed
    target when None) and returns at once. Prefer download(), which sees the end."""
    code = (_lib.VKT_DownloadStart2(number) if path is None
            else _lib.VKT_DownloadStart(number, os.fsencode(path)))
    if code == 3:
        raise NotEnoughSpaceError(f"too little free space for recording {number}")
    if code != 0:
        raise DownloadError(f"the download of recording {number} did not start")


def download_progress() -> int:
    """0..100 while a download runs, -1 idle (also before the first chunk), -10 out of space."""
    return _lib.VKT_DownloadGetProgress()


def download_cancel() -> None:
    """Asks a running download to stop after its current chunk; does not wait."""
    _lib.VKT_DownloadCancel()


def fixed_download_target() -> str:
    """Where download(number) without a path puts the recording."""
    home = os.environ.get("HOME")
    if not home:
        raise DownloadError("no home directory ($HOME) for the fixed download target")
    return os.path.join(home, "QuendixDownload", "VKT.QZx")


def _thread_ids() -> Optional[set]:
    try:
        return set(os.listdir("/proc/self/task"))
    except OSError:
        return None


def _size(path: str) -> int:
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return -1


_download_lock = threading.Lock()


def download(number: int, path: Optional[str] = None,
             progress: Optional[Callable[[int, int, int], None]] = None,
             cancel: Optional[Union[threading.Event, Callable[[], bool]]] = None,
             poll_interval: float = 0.1) -> str:
    """Downloads recording `number` into `path` (the library's fixed target when
    None) and waits for the end; returns the path.

    `progress(percent, bytes_copied, total)` is called as the download goes on.
    `cancel` (an Event, or a function returning True) cancels it; so does
    KeyboardInterrupt or an exception of `progress`, raised again once the
    library's worker has ended.
    A cancelled download raises DownloadCancelled with the file's size.

    The library reports -1 both before the first chunk and after the end, so
    the end is told from the file: a file already at the target is removed
    first, and the download is done when the progress is -1 and the file has
    the size the list gives; the worker thread's end (it is a thread of this
    process) tells a download that stopped short.
    """
    target = fixed_download_target() if path is None else os.fspath(path)
    listing = recordings()
    if not 1 <= number <= len(listing):
        raise DownloadError(f"there is no recording {number}; the logger has {len(listing)}")
    expected = listing[number - 1].size
    if expected is None:
        raise DownloadError(f"the logger lists no size for recording {number}")
    if not _download_lock.acquire(blocking=False):
        raise DownloadError("a download is already running in this process")
    try:
        # The end is seen from the file's size, which only a regular file has;
        # a device or folder at the target must never be removed.
        if os.path.exists(target) and not os.path.isfile(target):
            raise DownloadError(f"{target} is no regular file; downloads go into regular files only")
        try:
            os.unlink(target)  # a file left from earlier must never pass for this download
        except FileNotFoundError:
            pass
        except OSError as error:
            raise DownloadError(f"cannot remove the earlier {target}: {error.strerror}") from None
        before = _thread_ids()
        try:
            download_start(number, path)
        except NotEnoughSpaceError:
            raise NotEnoughSpaceError(f"too little free space for {expected} bytes where {target} lies") from None
        except DownloadError:
            directory = os.path.dirname(os.path.abspath(target))
            if not os.access(directory, os.W_OK):
                raise DownloadError(f"cannot write {target}: no writable folder {directory}") from None
            raise DownloadError(f"the download of recording {number} did not start: "
                                "the logger's directory cannot be read") from None
        after = _thread_ids()
        worker = (after - before) if before is not None and after is not None else None
        if _size(target) < 0:
            if is_plugged():
                raise LoggerError("the download did not start: the logger's volume is empty")
            raise NoLoggerError("the download did not start: no logger plugged in")

        def worker_ended() -> bool:
            # Any thread that appeared during the start gone (a runtime's
            # helper may have appeared too, and stays), or none appeared.
            if worker is None:
                return False
            current = _thread_ids()
            if not worker:
                return True
            return current is not None and len(worker & current) < len(worker)

        def cancel_requested() -> bool:
            if cancel is None:
                return False
            return cancel.is_set() if hasattr(cancel, "is_set") else bool(cancel())

        seen_percent = False
        interrupted = None
        last = None
        while True:
            try:
                code = download_progress()
                size = _size(target)
                if cancel_requested():
                    break
                if code == -10:
                    raise OutOfSpaceError(f"the file system of {target} ran out of space after "
                                          f"{size} of {expected} bytes")
                if code >= 0:
                    seen_percent = True
                    if progress is not None and (code, size) != last:
                        progress(code, max(size, 0), expected)
                        last = (code, size)
                if code == -1:
                    if size == expected:
                        if progress is not None:
                            progress(100, expected, expected)
                        return target
                    if seen_percent or worker_ended():
                        raise DownloadError(f"the download stopped after {max(size, 0)} of {expected} bytes "
                                            "(a read from the logger failed)")
                time.sleep(poll_interval)
            except VktError:
                raise  # the worker has ended
            except BaseException as error:  # Ctrl-C, or the progress callback failed
                interrupted = error
                break
        # Cancelled: the worker finishes its chunk, closes the file and ends.
        download_cancel()
        deadline = time.monotonic() + 60
        while not worker_ended() and time.monotonic() < deadline:
            if worker is None and download_progress() == -1:
                break
            time.sleep(poll_interval)
        size = max(_size(target), 0)
        if interrupted is not None:
            raise interrupted
        raise DownloadCancelled(f"download cancelled; {target} holds {size} of {expected} bytes", size)
    finally:
        _download_lock.release()
