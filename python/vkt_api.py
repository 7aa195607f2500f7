"""vkt_api: the USB data logger from Python, through the VKT_API library (ctypes).

Every function raises a VktError subclass that names the cause instead of
returning a status code. The library is found through $VKT_API_LIBRARY, then
beside an installed copy of this module, then by the system's loader.

    import vkt_api
    for rec in vkt_api.recordings():
        print(rec.number, rec.name, rec.size)
    vkt_api.download(1, "one.bin", progress=lambda pct, done, total: print(pct))
"""

from __future__ import annotations

import ctypes
import enum
import errno
import math
import operator
import os
import re
import secrets
import stat
import string
import threading
import time
import warnings
from dataclasses import dataclass
from datetime import datetime as _datetime
from typing import Callable, List, Optional, Union

# The package's version (the library reports its own: library_info()).
__version__ = "1.0.15"

__all__ = [
    "VktError", "NoLoggerError", "LoggerError", "DownloadError", "NotEnoughSpaceError",
    "OutOfSpaceError", "DownloadCancelled", "DirectoryFullWarning", "LibraryInfo", "Recording",
    "Status", "RecordState",
    "RECORD_STATES", "library_info", "set_logging", "log", "log_format", "is_plugged",
    "start", "stop", "trigger", "usb_address", "status", "erase_all", "erase_in_progress",
    "erase", "count", "recordings", "download_start", "download_progress", "download_cancel",
    "fixed_download_target", "download", "DOWNLOAD_NO_ROOM", "PROGRESS_IDLE", "PROGRESS_OUT_OF_SPACE",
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
    """The download was cancelled; `size` is the bytes copied before it stopped
    (the target is left as it was)."""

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
    date: str  # "DD.MM.YYYY", as the logger gives it
    time: str  # "hh:mm:ss"
    size: Optional[int]  # bytes; None when the logger gives no number
    # date and time as one naive datetime (the logger's local time); None when
    # the texts name no real moment (a directory entry's bits can say day 0,
    # month 15 or hour 31, which the library prints as they are).
    datetime: Optional[_datetime] = None


_DATE = re.compile(r"([0-9]{2})\.([0-9]{2})\.([0-9]{4})")
_TIME = re.compile(r"([0-9]{2}):([0-9]{2}):([0-9]{2})")


def _datetime_of(date: str, time_text: str) -> Optional[_datetime]:
    """The row's "DD.MM.YYYY" and "hh:mm:ss" as a datetime; None when they are no real moment."""
    d = _DATE.fullmatch(date)
    t = _TIME.fullmatch(time_text)
    if d is None or t is None:
        return None
    try:
        return _datetime(int(d[3]), int(d[2]), int(d[1]), int(t[1]), int(t[2]), int(t[3]))
    except ValueError:
        return None


RECORD_STATES = ("Stopped", "Recording", "Waiting for Stop", "Waiting for Record")


class RecordState(enum.IntEnum):
    """The record state of the library's model; equal to the library's numbers 0 to 3."""
    STOPPED = 0
    RECORDING = 1
    WAITING_FOR_STOP = 2
    WAITING_FOR_RECORD = 3

    @property
    def label(self) -> str:
        """The state's name as the programs show it ("Waiting for Stop")."""
        return RECORD_STATES[self.value]


@dataclass(frozen=True)
class Status:
    record_state: int  # a RecordState; a plain int for a number the library does not define
    trigger_count: int
    record_number: int

    @property
    def record_state_name(self) -> str:
        return RECORD_STATES[self.record_state] if 0 <= self.record_state < len(RECORD_STATES) else "unknown"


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
    _lib.TTT_LogPuts(_c_text(text))


# One printf conversion: flags, width, precision, length, and the letter.
_CONVERSION = re.compile(r"%([-+ #0]*)(\*|\d+)?(?:\.(\*|\d*))?(hh|h|ll|l|j|z|t|L)?(.)", re.S)


def _printf_kinds(format: str) -> List[str]:
    """What each value of `format` must be: "int", "float" or "text", in order.
    ValueError for what the library's printf must not be given: %n (it
    writes into memory), * widths, unknown conversions, a % at the end."""
    kinds = []
    position = 0
    while True:
        start = format.find("%", position)
        if start < 0:
            return kinds
        match = _CONVERSION.match(format, start)
        if match is None:
            raise ValueError(f"log_format: the format ends with a lone %: {format!r}")
        flags, width, precision, length, letter = match.groups()
        position = match.end()
        if letter == "%" and not (flags or width or precision is not None or length):
            continue
        if width == "*" or precision == "*":
            raise ValueError(f"log_format: a * width or precision is not taken: {match.group(0)!r}")
        if letter == "n":
            raise ValueError("log_format: %n is not taken")
        if letter in "diouxXc":
            kinds.append({"l": "long", "ll": "long long", "j": "long long", "z": "size_t",
                          "t": "size_t"}.get(length or "", "int"))
        elif letter in "eEfFgGaA" and length != "L":
            kinds.append("float")
        elif letter == "s" and not length:
            kinds.append("text")
        else:
            raise ValueError(f"log_format: the conversion {match.group(0)!r} is not taken")


def log_format(format: str, *values: Union[int, float, str, bytes]) -> None:
    """Writes one log line, `format` expanded with `values` by the printf rules.
    The format is checked against the values first (their number and kinds:
    integers for %d and the like, numbers for %f, texts for %s); ValueError
    when they do not match, and for %n, * widths and conversions the library
    cannot be given safely."""
    kinds = _printf_kinds(_c_text(format).decode("utf-8", "replace"))
    if len(kinds) != len(values):
        raise ValueError(f"log_format: the format takes {len(kinds)} value(s), {len(values)} given")
    for kind, value in zip(kinds, values):
        if kind == "float":
            fits = isinstance(value, (int, float)) and not isinstance(value, bool)
        elif kind == "text":
            fits = isinstance(value, (str, bytes))
        else:
            fits = isinstance(value, int)
        if not fits:
            raise ValueError(f"log_format: {type(value).__name__} {value!r} given for a {kind} conversion")
    converted = []
    for kind, value in zip(kinds, values):
        if kind == "float":
            converted.append(ctypes.c_double(float(value)))
        elif kind in ("long", "long long", "size_t"):
            c_type = {"long": ctypes.c_long, "long long": ctypes.c_longlong, "size_t": ctypes.c_ssize_t}[kind]
            bits = 8 * ctypes.sizeof(c_type)
            if not -2**(bits - 1) <= value < 2**bits:
                raise ValueError(f"log_format: {value} does not fit a C {kind}")
            converted.append(c_type(value))
        elif kind == "int":
            converted.append(ctypes.c_int(_c_int(value, "log_format: the value")))
        else:
            converted.append(_c_text(value))
    _lib.TTT_LogPrintf(_c_text(format), *converted)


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
    try:
        record_state = RecordState(state.value)
    except ValueError:
        record_state = state.value
    return Status(record_state, triggers.value, record.value)


# ---- Delete all ---------------------------------------------------------------------

def erase_all() -> None:
    """Tells the logger to erase all recordings; erase_in_progress() follows it.
    Refused (VktError) while a download of this process runs: its file
    would get bytes that are not the recording's."""
    if _download_lock.locked():
        raise VktError("cannot erase while a download runs in this process")
    if _lib.VKT_DeleteAllFiles() != 0:
        if download_progress() >= 0 or _download_lock.locked():
            raise VktError("cannot erase while a download runs in this process")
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

def _library_count() -> int:
    number = ctypes.c_int(0)
    if _lib.VKT_GetNumberOfRecords(ctypes.byref(number)) != 0:
        raise _no_logger_or("the logger's directory cannot be located")
    if number.value < 0:
        raise LoggerError("the logger's directory cannot be read")
    return number.value


def count() -> int:
    """The number of recordings on the logger (as many as recordings() lists)."""
    return len(recordings())


class DirectoryFullWarning(UserWarning):
    """The logger's directory fills all the entries the library reads: there
    may be recordings after the last one listed that cannot be listed."""


def recordings() -> List[Recording]:
    """The recordings, numbered from 1. LoggerError when the logger's directory
    cannot be read (also when the list comes back shorter than the count).

    The library takes the last record it reads for the entry that ends the
    directory and does not count it; where the directory goes on past the
    1,600 entries the library reads, that record is a recording all the same:
    it is listed (download() takes its number), and DirectoryFullWarning says
    that more may follow."""
    number = _library_count()
    rows = (_FileInfoRow * (number + 1))()
    if _lib.VKT_GetFileInfo(rows, number + 1) != 0:
        raise _no_logger_or("the logger did not list its recordings")
    beyond = _text(bytes(rows[number])[0:12])
    if beyond not in ("", "?"):
        number += 1
        warnings.warn(f"the logger's directory fills all the entries the library reads; recordings after "
                      f"number {number} cannot be listed", DirectoryFullWarning, stacklevel=2)
    result = []
    for index, row in enumerate(rows[:number]):
        # The library fills a row for which its second read of the directory
        # found no recording with "?" in every text and still reports
        # success; a real row always has a date of ten characters.
        if _text(bytes(row)[12:24]) == "?":
            raise LoggerError("the logger's directory cannot be read: the list found %d of the %d "
                              "recordings it counted" % (index, number))
        # A size of 12 or more digits runs on into the reserved bytes.
        size_text = _text(bytes(row)[36:60])
        date, time_text = _text(bytes(row)[12:24]), _text(bytes(row)[24:36])
        result.append(Recording(index + 1, _text(bytes(row)[0:12]), date, time_text,
                                int(size_text) if size_text.isdigit() else None, _datetime_of(date, time_text)))
    return result


# ---- Download -----------------------------------------------------------------------

# The codes of VKT_API.h besides 0 and 1.
DOWNLOAD_NO_ROOM = 3        # VKT_DOWNLOAD_NO_ROOM: VKT_DownloadStart found too little free space
PROGRESS_IDLE = -1          # VKT_PROGRESS_IDLE: no percentage to show
PROGRESS_OUT_OF_SPACE = -10  # VKT_PROGRESS_OUT_OF_SPACE: the file system ran full

# After a cancel the worker copies the chunk in hand, closes the file and
# pauses a second; one not gone after this long waits for a logger that
# stopped answering (the library never gives up a transfer).
_WORKER_END_WAIT = 5.0


def _c_int(value, what: str) -> int:
    """`value` as a C int; TypeError for what is no integer, ValueError out of range."""
    value = operator.index(value)
    if not -2**31 <= value < 2**31:
        raise ValueError(f"{what} {value} does not fit a C int")
    return value


def _c_text(text: Union[str, bytes]) -> bytes:
    """`text` as a C string; ValueError for an embedded NUL, which would cut it."""
    encoded = text.encode() if isinstance(text, str) else bytes(text)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


def _c_path(path) -> bytes:
    """`path` as the bytes the library gets; ValueError for an embedded NUL, as os does."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


def download_start(number: int, path: Optional[str] = None) -> None:
    """Starts the library's download of recording `number` into `path` (the fixed
    target when None) and returns at once. Prefer download(), which sees the end
    and keeps an existing file until the new one is complete."""
    number = _c_int(number, "recording number")
    if _download_lock.locked():
        # The library would take it as a second start: it starts nothing and
        # cancels the download that runs.
        raise DownloadError("a download is already running in this process (download())")
    code = (_lib.VKT_DownloadStart2(number) if path is None
            else _lib.VKT_DownloadStart(number, _c_path(path)))
    if code == DOWNLOAD_NO_ROOM:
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
    """Where download(number) without a path puts the recording: the library's
    fixed target, "C:\\QuendixDownload\\VKT.QZx" on Windows, elsewhere
    QuendixDownload/VKT.QZx in the home directory ($HOME, else the password
    database's)."""
    return _fixed_target_on(os.name)


def _fixed_target_on(system: str) -> str:
    if system == "nt":
        return "C:\\QuendixDownload\\VKT.QZx"
    home = os.environ.get("HOME")
    if not home:
        try:
            import pwd
            home = pwd.getpwuid(os.getuid()).pw_dir
        except (ImportError, KeyError):
            home = None
    if not home:
        raise DownloadError("no home directory ($HOME) for the fixed download target")
    return os.path.join(home, "QuendixDownload", "VKT.QZx")


def _thread_ids() -> Optional[set]:
    try:
        return set(os.listdir("/proc/self/task"))
    except OSError:
        return None


def _check_still_listed(number: int, listed: Recording, part: _Part, target: str) -> None:
    """The bytes are the recording's only if the logger still lists it as it
    did at the start: another program may have erased the logger (or put other
    recordings in place) meanwhile."""
    try:
        now = recordings()
    except VktError as error:
        raise DownloadError(f"the logger cannot be asked again whether recording {number} is still the one "
                            f"it listed ({error}); {target} is left as it was; the copy is kept in "
                            f"{part.keep()}") from None
    if len(now) < number or now[number - 1] != listed:
        raise DownloadError(f"recording {number} changed on the logger during the download (erased by another "
                            f"program?): the bytes copied are not the recording listed at the start; "
                            f"{_where_part_went(part, target)}")


class _Part:
    """The new file ".NAME.vkt-XXXXXX" beside the target that a download goes
    into, created exclusively and holding `marker` bytes. It stays open:
    where the system can name an open file (/proc/self/fd), the library is
    given that name, so the file it writes is the one made here, whatever
    another program that may write the folder puts in its name's place
    meanwhile; and it is put in place only while its name still is that file."""

    def __init__(self, target: str, folder_of_part: str, marker: int, mode: int):
        folder, name = os.path.split(folder_of_part)
        name = _shortened(folder, name)
        letters = string.ascii_letters + string.digits
        for _ in range(100):
            suffix = "".join(secrets.choice(letters) for _ in range(6))
            path = os.path.join(folder, f".{name}.vkt-{suffix}")
            try:
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
                             | getattr(os, "O_CLOEXEC", 0), mode)
            except FileExistsError:
                continue
            except (PermissionError, OSError) as error:
                if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
                    raise DownloadError(f"cannot write {target}: no file can be made in its folder "
                                        f"{folder or '.'} ({error.strerror})") from None
                raise DownloadError(f"cannot write {target}: {error.strerror}") from None
            self.path: Optional[str] = path
            self._fd: Optional[int] = fd
            try:
                os.write(fd, b"m" * marker)
            except OSError as error:
                self.discard()
                self.close()
                raise DownloadError(f"cannot write {target}: {error.strerror}") from None
            if os.name == "nt":
                # The library opens it again by name, which Windows refuses
                # while it is open here.
                self.close()
            return
        raise DownloadError(f"cannot write {target}: no free name for its part file")

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def library_path(self) -> str:
        """The name the library is to open."""
        if self._fd is not None:
            proc = f"/proc/self/fd/{self._fd}"
            try:
                if os.path.samestat(os.stat(proc), os.fstat(self._fd)):
                    return proc
            except OSError:
                pass
        return self.path

    def size(self) -> int:
        try:
            return os.fstat(self._fd).st_size if self._fd is not None else os.stat(self.path).st_size
        except OSError:
            return -1

    def name_is_ours(self) -> bool:
        if self._fd is None or self.path is None:
            return True
        try:
            named = os.lstat(self.path)
            return stat.S_ISREG(named.st_mode) and os.path.samestat(named, os.fstat(self._fd))
        except OSError:
            return False

    def discard(self) -> bool:
        """Removes it, unless its name has become another file's; False (the
        name kept) when it cannot be removed."""
        if self.path is None:
            return True
        if not self.name_is_ours():
            self.path = None
            return True
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        except OSError:
            return False
        self.path = None
        return True

    def keep(self) -> str:
        """Gives up its name: it stays where it is."""
        path, self.path = self.path, None
        return path

    def take_ownership_of(self, like: os.stat_result) -> None:
        """The permissions of the file it replaces (and where the user may,
        its owner and group)."""
        if self._fd is None or os.name == "nt":
            return
        try:
            os.fchown(self._fd, like.st_uid, like.st_gid)
        except OSError:
            try:
                os.fchown(self._fd, -1, like.st_gid)
            except OSError:
                pass
        try:
            os.fchmod(self._fd, stat.S_IMODE(like.st_mode))
        except OSError:
            pass

    def put_in_place(self, destination: str) -> None:
        """Renames it onto `destination`; FileExistsError when its name has
        become another file's."""
        if not self.name_is_ours():
            raise FileExistsError(errno.EEXIST, "replaced by another file")
        # On Windows the worker may hold the file a moment after its last byte.
        deadline = time.monotonic() + _WORKER_END_WAIT
        while True:
            try:
                os.replace(self.path, destination)
                self.path = None
                return
            except PermissionError:
                if os.name != "nt" or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)


def _shortened(folder: str, name: str) -> str:
    """What the part's name holds of `name`: all of it, or where the part's
    name would be longer than the folder allows, its first bytes (whole
    characters)."""
    added = len(".") + len(".vkt-") + 6
    try:
        limit = os.pathconf(folder or ".", "PC_NAME_MAX")
    except (OSError, ValueError, AttributeError):
        limit = 255
    encoded = os.fsencode(name)
    if len(encoded) + added <= limit:
        return name
    keep = max(limit - added, 0)
    while keep > 0 and encoded[keep] & 0xC0 == 0x80:
        keep -= 1
    return os.fsdecode(encoded[:keep])


def _where_part_went(part: _Part, target: str) -> str:
    if part.discard():
        return f"{target} is left as it was; the part copied was discarded"
    return f"{target} is left as it was; the part copied is in {part.path}"


def _link_target(path: str) -> str:
    """Where `path` leads: itself, or the file at the end of its symbolic
    links (also one that does not exist yet)."""
    at = path
    for _ in range(40):
        if not os.path.islink(at):
            return at
        to = os.readlink(at)
        at = to if os.path.isabs(to) else os.path.join(os.path.dirname(at), to)
    return at


_download_lock = threading.Lock()


def _new_download_lock() -> None:
    # A child forked while a thread of the parent held the lock starts with it
    # free: that thread and its download do not exist there.
    global _download_lock
    _download_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_new_download_lock)


def download(number: int, path: Optional[str] = None,
             progress: Optional[Callable[[int, int, int], None]] = None,
             cancel: Optional[Union[threading.Event, Callable[[], bool]]] = None,
             poll_interval: float = 0.1, stall_timeout: Optional[float] = 30.0) -> str:
    """Downloads recording `number` into `path` (the library's fixed target when
    None) and waits for the end; returns the path.

    The recording goes into a new file beside `path` (".NAME.vkt-XXXXXX"),
    which replaces `path` only once it holds the recording's bytes exactly; on
    every other end `path` is left as it was and the part is removed.

    `progress(percent, bytes_copied, total)` is called as the download goes on.
    `cancel` (an Event, or a function returning True) cancels it and raises
    DownloadCancelled with the bytes copied. Every exception that leaves this
    function (KeyboardInterrupt, one of `progress`, ...) first cancels the
    library's download and waits for its worker to end (5 s at most: a worker
    not gone by then waits for a logger that stopped answering).
    `stall_timeout`: when neither the progress nor the bytes copied change for
    this many seconds the logger has stopped answering, and the download is
    cancelled and DownloadError raised (None: wait for ever, as the library does).

    The end is seen by the completion rule that VKT_API.h states (the file
    that this call wrote, the progress codes and the worker thread's end).
    """
    number = _c_int(number, "recording number")
    if stall_timeout is not None and (math.isnan(stall_timeout) or stall_timeout <= 0):
        raise ValueError(f"download: stall_timeout {stall_timeout} is no time (a number of seconds above 0, "
                         "or None)")
    if path is None:
        target = fixed_download_target()
    else:
        target = os.fsdecode(_c_path(path))
        if target == "":
            raise ValueError("download: the empty path is no file name")
    listing = recordings()
    if not 1 <= number <= len(listing):
        raise DownloadError(f"there is no recording {number}; the logger has {len(listing)}")
    expected = listing[number - 1].size
    if expected is None:
        raise DownloadError(f"the logger lists no size for recording {number}")
    if not _download_lock.acquire(blocking=False):
        raise DownloadError("a download is already running in this process")
    try:
        # A device or folder at the target is never replaced. An existing file
        # is replaced by one with its permissions (and where the user may, its
        # owner and group); a link is written through to where it points.
        try:
            existing: Optional[os.stat_result] = os.stat(target)
        except OSError:
            existing = None
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            raise DownloadError(f"{target} is no regular file; downloads go into regular files only")
        destination = _link_target(target)
        if path is None:
            try:
                os.makedirs(os.path.dirname(target), exist_ok=True)
            except OSError as error:
                raise DownloadError(f"cannot make the folder {os.path.dirname(target)}: "
                                    f"{error.strerror}") from None
        # A started worker empties the part; no download makes it longer
        # than the recording, so the marker tells a start that started nothing.
        marker = 2 if expected == 1 else 1
        mode = stat.S_IMODE(existing.st_mode) & 0o777 if existing is not None else 0o666
        part = _Part(target, destination, marker, mode)
        try:
            return _run_download(number, target, destination, existing, listing[number - 1], part,
                                 expected, marker, progress, cancel, poll_interval, stall_timeout)
        finally:
            part.discard()  # gone already once it is in place
            part.close()
    finally:
        _download_lock.release()


class _Stalled(Exception):
    pass


def _run_download(number, target, destination, existing, listed, part, expected, marker, progress, cancel,
                  poll_interval, stall_timeout):
    before = _thread_ids()
    after = None
    over = False  # the library runs no download of this call any more
    state = {"size": 0}

    def worker_ended() -> bool:
        # Any thread that appeared during the start gone (a runtime's helper
        # may have appeared too, and stays), or none appeared.
        if before is None or after is None:
            return False
        worker = after - before
        if not worker:
            return True
        current = _thread_ids()
        return current is not None and len(worker & current) < len(worker)

    def cancel_requested() -> bool:
        if cancel is None:
            return False
        return cancel.is_set() if hasattr(cancel, "is_set") else bool(cancel())

    try:
        try:
            code = _lib.VKT_DownloadStart(number, _c_path(part.library_path()))
        finally:
            after = _thread_ids()
        if code == DOWNLOAD_NO_ROOM:
            over = True
            raise NotEnoughSpaceError(f"too little free space for {expected} bytes where {target} lies")
        if code != 0:
            over = True
            raise DownloadError(f"the download of recording {number} did not start: "
                                "the logger's directory cannot be read")
        if part.size() == marker:
            over = True
            if is_plugged():
                raise LoggerError("the download did not start: the logger's volume is empty")
            raise NoLoggerError("the download did not start: no logger plugged in")

        seen_percent = False
        last = None
        last_change = time.monotonic()
        while True:
            code = download_progress()
            size = part.size()
            state["size"] = max(size, 0)
            if (code, size) != last:
                last = (code, size)
                last_change = time.monotonic()
                if progress is not None and code >= 0:
                    progress(code, max(size, 0), expected)
            if cancel_requested():
                raise DownloadCancelled("", 0)  # the message is made once the worker has ended
            if code == PROGRESS_OUT_OF_SPACE:
                over = True
                raise OutOfSpaceError(f"the file system of {target} ran out of space after {max(size, 0)} "
                                      f"of {expected} bytes; {_where_part_went(part, target)}")
            if code >= 0:
                seen_percent = True
            if code == PROGRESS_IDLE:
                if size == expected:
                    over = True
                    _check_still_listed(number, listed, part, target)
                    if existing is not None:
                        part.take_ownership_of(existing)
                    try:
                        part.put_in_place(destination)
                    except FileExistsError:
                        raise DownloadError(f"the download's own file {part.keep()} was replaced by another "
                                            f"file during the download; {target} is left as it was") from None
                    except OSError as error:
                        raise DownloadError(f"cannot put the download in place as {target}: "
                                            f"{error.strerror}; it is in {part.path}") from None
                    if progress is not None:
                        progress(100, expected, expected)
                    return target
                if seen_percent or worker_ended():
                    over = True
                    raise DownloadError(f"the download stopped after {max(size, 0)} of {expected} bytes "
                                        f"(a read from the logger failed); {_where_part_went(part, target)}")
            if stall_timeout is not None and time.monotonic() - last_change > stall_timeout:
                raise _Stalled()
            time.sleep(poll_interval)
    except BaseException as error:
        if over:
            raise
        # Whatever ends this call ends the library's download first.
        download_cancel()
        deadline = time.monotonic() + _WORKER_END_WAIT
        ended = False
        quiet_since, quiet = time.monotonic(), None
        while time.monotonic() < deadline:
            try:
                if before is not None and after is not None:
                    ended = worker_ended()
                else:  # without /proc: the progress idle and the file still for 2 s
                    now = (download_progress(), part.size())
                    if now != quiet:
                        quiet, quiet_since = now, time.monotonic()
                    ended = now[0] == PROGRESS_IDLE and time.monotonic() - quiet_since > 2
                if ended:
                    break
                time.sleep(min(poll_interval, 0.1))
            except KeyboardInterrupt:
                continue  # the worker is being waited for already
        size = max(part.size(), state["size"], 0)
        where = _where_part_went(part, target)
        if not ended:
            message = (f"the logger stopped answering; the download was abandoned after {size} of "
                       f"{expected} bytes; {where}")
            if isinstance(error, (_Stalled, DownloadCancelled)):
                raise DownloadError(message) from None
            if hasattr(error, "add_note"):
                error.add_note(message)
            raise
        if isinstance(error, _Stalled):
            raise DownloadError(f"the logger stopped answering: nothing moved for {stall_timeout} s; "
                                f"the download was cancelled after {size} of {expected} bytes; {where}") from None
        if isinstance(error, DownloadCancelled):
            raise DownloadCancelled(f"download cancelled after {size} of {expected} bytes; {where}",
                                    size) from None
        raise
