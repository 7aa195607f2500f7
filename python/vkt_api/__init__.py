"""vkt_api: the USB data logger from Python, through the VKT_API library (ctypes).

Loggers are reached through the library's handles (vktl.h): devices() names
every attached logger, open() gives a Logger for one of them, and each of its
methods does one operation on the calling thread.

    import vkt_api
    with vkt_api.open() as logger:            # the first logger; open("Ezusb-1") names one
        for rec in logger:                      # logger.recordings()
            print(rec.number, rec.name, rec.size, rec.datetime)
        logger.download(1, "one.bin", progress=lambda held, total: print(held, total))

The module-level functions (recordings(), download(), status(), ...) reach
the first logger afresh on each call. Failures raise a VktError subclass that
names the cause; `.status` is the library's StatusCode and `.details` its
account of what failed. The library is the file $VKT_API_LIBRARY names,
else the one installed with the package (on Windows VKT_API.dll in the
package's folder or beside it), else the system's: libVKT_API.so.1, then
libVKT_API.so (VKT_API.dll by the DLL search).
"""

from __future__ import annotations

import contextlib
import ctypes
import enum
import errno
import math
import operator
import os
import re
import secrets
import signal
import stat
import string
import sys
import threading
import time
import warnings
import weakref
from dataclasses import dataclass
from datetime import datetime as _datetime
from types import ModuleType, TracebackType
from typing import (Any, Callable, Dict, Iterator, List, Optional, Protocol, SupportsIndex, Tuple, Type,
                    Union, cast, runtime_checkable)

from . import _library

_fcntl: Optional[ModuleType]
try:
    import fcntl as _fcntl
except ImportError:  # Windows
    _fcntl = None

# What the functions take as a file's name: a str, bytes or a path object.
_PathName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The package's version (the library reports its own: library_info()).
__version__ = "1.0.15"

# open() is left out: `from vkt_api import *` must not hide the built-in.
__all__ = [
    "VktError", "NoLoggerError", "LoggerError", "DownloadError", "NotEnoughSpaceError",
    "OutOfSpaceError", "DownloadCancelled", "DirectoryFullWarning", "PartMismatchWarning", "StatusCode", "LibraryInfo",
    "Device", "Entry", "Recording", "Status", "RecordState", "CancelToken", "Logger", "devices",
    "RECORD_STATES", "library_info", "set_logging", "log", "log_format", "is_plugged",
    "start", "stop", "trigger", "usb_address", "status", "erase_all", "erase_in_progress",
    "erase", "count", "recordings", "download_start", "download_progress", "download_cancel",
    "fixed_download_target", "download", "DOWNLOAD_NO_ROOM", "PROGRESS_IDLE", "PROGRESS_OUT_OF_SPACE",
]



class StatusCode(enum.IntEnum):
    """How a call of the library ended (vktl_status); `.text` is the library's name for it."""
    OK = 0
    CANCELLED = 1
    TARGET_FULL = 2
    NO_ROOM = 3
    GONE = 4
    READ_FAILED = 5
    BAD_ARGUMENT = 6
    NOT_FOUND = 7
    BUSY = 8
    NO_ANSWER = 9
    DENIED = 10
    NO_RECORDING = 11
    WRITE_FAILED = 12
    NO_VOLUME = 13
    CHANGED = 14
    IN_USE = 15
    TIMED_OUT = 16
    NO_MEMORY = 17
    RESTARTED = 18

    @property
    def text(self) -> str:
        return _strerror(self.value)


class VktError(Exception):
    """A call to the logger failed; the message names the cause. `status` is
    the library's StatusCode where the library said how the call ended (None
    where the module itself refused), `details` the library's account of what
    failed ("recording 7: the logger lists 3 recordings"), "" when it gave none."""

    def __init__(self, message: str, status: Optional[int] = None, details: str = ""):
        super().__init__(message)
        self.status = _status_code(status) if status is not None else None
        self.details = details


class NoLoggerError(VktError):
    """No logger answers."""


class LoggerError(VktError):
    """The logger answered, but not as needed (directory, status reply)."""


class DownloadError(VktError):
    """A download did not start or did not finish. `held` is the bytes of the
    recording in the part file at the end (None where nothing was started),
    `part` the part file's path where it is kept to resume from, else None."""

    def __init__(self, message: str, status: Optional[int] = None, details: str = "",
                 held: Optional[int] = None, part: Optional[str] = None):
        super().__init__(message, status, details)
        self.held = held
        self.part = part


class NotEnoughSpaceError(DownloadError):
    """The target's file system has less free space than the recording."""


class OutOfSpaceError(DownloadError):
    """The target's file system ran out of space during the download."""


class DownloadCancelled(DownloadError):
    """The download was cancelled; `size` (as `held`) is the bytes copied
    before it stopped. The target is left as it was."""

    def __init__(self, message: str, size: int, status: Optional[int] = 1, details: str = "",
                 part: Optional[str] = None):
        super().__init__(message, status, details, size, part)
        self.size = size


class _NoLoggerForDownload(NoLoggerError, DownloadError):
    """No logger answered when a download was to start: both a NoLoggerError
    and a DownloadError."""

    def __init__(self, message: str, status: Optional[int] = None, details: str = "",
                 held: Optional[int] = None, part: Optional[str] = None):
        DownloadError.__init__(self, message, status, details, held, part)


def _status_code(value: int) -> Union[StatusCode, int]:
    try:
        return StatusCode(value)
    except ValueError:
        return value


@dataclass(frozen=True)
class LibraryInfo:
    version: str
    date: str


@dataclass(frozen=True)
class Device:
    """An attached logger as devices() lists it."""
    name: str  # "Ezusb-0", "usb-1-4.2": what Logger(name) takes
    kind: str  # "socket", "usb" or "driver"


@dataclass(frozen=True)
class Entry:
    """A recording as Logger.recordings() lists it."""
    number: int  # from 1, the number Logger.download() takes
    name: str  # as stored, with its dot: "RC000010.VKT"
    size: int  # bytes
    # The entry's creation stamp as one naive datetime (the logger's local
    # time); None when its bits name no real moment (day 0, month 15).
    datetime: Optional[_datetime]
    created: Tuple[int, int, int, int, int, int]  # the stamp's numbers: year, month, day, hour, minute, second


@dataclass(frozen=True)
class Recording:
    """A recording as the module-level recordings() lists it."""
    number: int  # from 1, the number download() takes
    name: str  # as stored, with its dot: "RC000010.VKT" (the library's name, as Entry.name)
    date: str  # "DD.MM.YYYY", as the logger gives it
    time: str  # "hh:mm:ss"
    size: Optional[int]  # bytes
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


# ---- The library -------------------------------------------------------------------

class _DeviceInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * 64), ("kind", ctypes.c_char * 16)]


class _RecordStateOut(ctypes.Structure):
    _fields_ = [("state", ctypes.c_int), ("triggerCount", ctypes.c_uint), ("recordNumber", ctypes.c_uint)]


class _RecordingOut(ctypes.Structure):
    _fields_ = [("number", ctypes.c_int), ("name", ctypes.c_char * 16), ("size", ctypes.c_uint64),
                ("year", ctypes.c_int), ("month", ctypes.c_int), ("day", ctypes.c_int),
                ("hour", ctypes.c_int), ("minute", ctypes.c_int), ("second", ctypes.c_int)]


# The progress function of a download (cdecl, as every function of the library).
_PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)


_lib, _library_path = _library.load_library()
_handle_p = ctypes.c_void_p
for _name, _args, _result in [
    ("TTT_LogPuts", [ctypes.c_char_p], None),
    ("VKT_DownloadStart", [ctypes.c_int, ctypes.c_char_p], ctypes.c_int),
    ("VKT_DownloadStart2", [ctypes.c_int], ctypes.c_int),
    ("VKT_DownloadCancel", [], ctypes.c_int),
    ("VKT_DownloadGetProgress", [], ctypes.c_int),
    ("vktl_strerror", [ctypes.c_int], ctypes.c_char_p),
    ("vktl_set_logging", [ctypes.c_int], None),
    ("vktl_version", [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t], ctypes.c_int),
    ("vktl_list_devices", [ctypes.POINTER(_DeviceInfo), ctypes.c_int], ctypes.c_int),
    ("vktl_open_wait", [ctypes.c_char_p, ctypes.c_uint, ctypes.POINTER(_handle_p)], ctypes.c_int),
    ("vktl_close", [_handle_p], None),
    ("vktl_name", [_handle_p], ctypes.c_char_p),
    ("vktl_last_error", [_handle_p, ctypes.c_char_p, ctypes.c_size_t], ctypes.c_size_t),
    ("vktl_plugged", [_handle_p, ctypes.POINTER(ctypes.c_int)], ctypes.c_int),
    ("vktl_usb_address", [_handle_p, ctypes.POINTER(ctypes.c_ubyte)], ctypes.c_int),
    ("vktl_record_start", [_handle_p], ctypes.c_int),
    ("vktl_record_stop", [_handle_p], ctypes.c_int),
    ("vktl_record_trigger", [_handle_p], ctypes.c_int),
    ("vktl_record_status", [_handle_p, ctypes.POINTER(_RecordStateOut)], ctypes.c_int),
    ("vktl_recordings", [_handle_p, ctypes.POINTER(_RecordingOut), ctypes.c_size_t,
                         ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_int)], ctypes.c_int),
    ("vktl_erase_all", [_handle_p, ctypes.c_uint], ctypes.c_int),
    ("vktl_cancel_new", [], ctypes.c_void_p),
    ("vktl_cancel_set", [ctypes.c_void_p], None),
    ("vktl_cancel_reset", [ctypes.c_void_p], None),
    ("vktl_cancel_is_set", [ctypes.c_void_p], ctypes.c_int),
    ("vktl_cancel_free", [ctypes.c_void_p], None),
    ("vktl_download_fd", [_handle_p, ctypes.c_int, ctypes.c_ssize_t, ctypes.c_uint64, _PROGRESS, ctypes.c_void_p,
                          ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint64)], ctypes.c_int),
]:
    _function = getattr(_lib, _name)
    _function.argtypes = _args
    _function.restype = _result
_lib.TTT_LogPrintf.restype = None  # variadic: arguments are converted per call


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("latin-1")


def _strerror(status: int) -> str:
    return _text(_lib.vktl_strerror(status))


def _last_error(handle: int) -> str:
    """The library's details of the handle's last failure."""
    size = _lib.vktl_last_error(handle, None, 0) + 1
    text = ctypes.create_string_buffer(size)
    _lib.vktl_last_error(handle, text, size)
    return _text(text.value)


def _c_int(value: SupportsIndex, what: str) -> int:
    """`value` as a C int; TypeError for what is no integer, ValueError out of range."""
    number = operator.index(value)
    if not -2**31 <= number < 2**31:
        raise ValueError(f"{what} {number} does not fit a C int")
    return number


def _c_text(text: Union[str, bytes]) -> bytes:
    """`text` as a C string; TypeError for what is no text (bytes() would make
    b"" of 0 and a run of NULs of 2), ValueError for an embedded NUL, which
    would cut it."""
    if not isinstance(text, (str, bytes)):
        raise TypeError(f"{type(text).__name__} {text!r} given where a text is wanted")
    encoded = text.encode() if isinstance(text, str) else text
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


def _c_path(path: _PathName) -> bytes:
    """`path` as the bytes the library gets; ValueError for an embedded NUL, as os does."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


def _milliseconds(seconds: Optional[float], what: str, zero: bool = False) -> int:
    """`seconds` (above 0, or 0 where `zero`) as the library's milliseconds; 0 for None."""
    if seconds is None:
        return 0
    if (isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or math.isnan(seconds)
            or seconds < 0 or (seconds == 0 and not zero)):
        raise ValueError(f"{what} {seconds!r} is no time (a number of seconds {'from 0' if zero else 'above 0'}, "
                         "or None)")
    if seconds == 0:
        return 0
    return max(1, min(int(seconds * 1000), 2**32 - 1))


# ---- Library frame and log ----------------------------------------------------

def library_info() -> LibraryInfo:
    """The library's version ("1.15") and date ("11.09.2009")."""
    version = ctypes.create_string_buffer(16)
    date = ctypes.create_string_buffer(16)
    if _lib.vktl_version(version, len(version), date, len(date)) != StatusCode.OK:
        raise VktError("the library gave no version")
    return LibraryInfo(_text(version.raw), _text(date.raw))


def set_logging(on: bool) -> None:
    """Switches the diagnostic log VKT_API.log in the current directory on or off."""
    _lib.vktl_set_logging(1 if on else 0)


def log(text: str) -> None:
    """Writes `text` as it stands as one line of the diagnostic log (add "\\n" yourself)."""
    _lib.TTT_LogPuts(_c_text(text))


# One printf conversion: flags, width, precision, length, and the letter.
_CONVERSION = re.compile(r"%([-+ #0]*)(\*|\d+)?(?:\.(\*|\d*))?(hh|h|ll|l|j|z|t|L)?(.)", re.S)


def _printf_kinds(format: str) -> List[str]:
    """What each value of `format` must be: "int", "float" or "text", in order.
    ValueError for what the library's printf must not be given: %n (it
    writes into memory), * widths, unknown conversions, a % at the end."""
    kinds: List[str] = []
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
    converted: List[object] = []
    for kind, value in zip(kinds, values):
        # As checked above: texts for the text conversions, integers for the integer ones.
        if isinstance(value, (str, bytes)):
            converted.append(_c_text(value))
        elif kind == "float":
            converted.append(ctypes.c_double(float(value)))
        elif kind in ("long", "long long", "size_t"):
            c_type = {"long": ctypes.c_long, "long long": ctypes.c_longlong, "size_t": ctypes.c_ssize_t}[kind]
            bits = 8 * ctypes.sizeof(c_type)
            if not -2**(bits - 1) <= int(value) < 2**bits:
                raise ValueError(f"log_format: {value} does not fit a C {kind}")
            converted.append(c_type(int(value)))
        else:
            converted.append(ctypes.c_int(_c_int(int(value), "log_format: the value")))
    _lib.TTT_LogPrintf(_c_text(format), *converted)


# ---- Devices and loggers ----------------------------------------------------------

def devices() -> List[Device]:
    """The loggers attached now, of every kind, as Logger(name) takes their
    names. Nothing is sent to a logger: one listed may still fail to open."""
    capacity = 8
    while True:
        table = (_DeviceInfo * capacity)()
        count = _lib.vktl_list_devices(table, capacity)
        if count <= capacity:
            return [Device(_text(d.name), _text(d.kind)) for d in table[:count]]
        capacity = count


class CancelToken:
    """A cancel flag that the library itself watches: set() from any thread,
    and a download given it stops after the chunk in hand (56,320 bytes at
    most). A threading.Event works as `cancel` too; this one is seen without
    the module's progress function in between."""

    def __init__(self) -> None:
        self._token: Optional[int] = _lib.vktl_cancel_new()
        if not self._token:
            raise MemoryError("no memory for a cancel token")

    def set(self) -> None:
        _lib.vktl_cancel_set(self._token)

    def reset(self) -> None:
        _lib.vktl_cancel_reset(self._token)

    def is_set(self) -> bool:
        return bool(_lib.vktl_cancel_is_set(self._token))

    def __del__(self) -> None:
        token, self._token = getattr(self, "_token", None), None
        if token and _lib is not None:
            _lib.vktl_cancel_free(token)


@runtime_checkable
class _Flag(Protocol):
    """What a download takes as `cancel` besides a function: a flag with
    is_set(), as a CancelToken or a threading.Event."""

    def is_set(self) -> bool: ...


# Every open Logger, for the fork handler.
_loggers: "weakref.WeakSet[Logger]" = weakref.WeakSet()


class Logger:
    """A handle on one logger: `Logger()` (or `vkt_api.open()`) the first of
    Ezusb-0..2 that answers, `Logger("Ezusb-1")` the one devices() names so;
    `wait` seconds for it to be plugged in (None: not at all). NoLoggerError
    when it is not there; TypeError for a name that is no text.

    Every method reaches the logger afresh and runs on the calling thread,
    so a Logger outlives an unplug; several threads may use one Logger at once
    (its commands take turns) and several Loggers may work at once. A context
    manager: the handle is closed at the end of the `with` block. Iterating
    over it yields its recordings."""

    def __init__(self, name: Optional[str] = None, wait: Optional[float] = None):
        encoded = None
        if name is not None:
            encoded = _c_text(name)
            if len(encoded) >= 64:
                raise ValueError(f"logger name {name!r}: at most 63 bytes")
        milliseconds = _milliseconds(wait, "wait", zero=True)
        self._lock = threading.Lock()
        self._busy = 0
        self._lost = False
        handle = _handle_p()
        code = _lib.vktl_open_wait(encoded if encoded else None, milliseconds, ctypes.byref(handle))
        if code != StatusCode.OK:
            after = f" within {wait:g} s" if wait is not None else ""
            which = f"no logger {name}" if name else "no logger plugged in"
            if code == StatusCode.NOT_FOUND:
                raise NoLoggerError(which + after, code)
            raise _failure(f"cannot open {name or 'the first logger'}", code, "")
        self._handle: Optional[int] = handle.value
        self.name: str = _text(_lib.vktl_name(self._handle))
        _loggers.add(self)

    def __repr__(self) -> str:
        return f"<vkt_api.Logger {self.name}{'' if self._handle else ' (closed)'}>"

    def __enter__(self) -> "Logger":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) and not self._busy and not self._lost and _lib is not None:
            _lib.vktl_close(self._handle)
            self._handle = None

    def close(self) -> None:
        """Closes the handle; later calls raise VktError. No operation on it
        may run meanwhile (VktError)."""
        with self._lock:
            if self._busy:
                raise VktError(f"{self.name}: cannot close while an operation on it runs")
            handle, self._handle = self._handle, None
        if handle and not self._lost:
            _lib.vktl_close(handle)

    @contextlib.contextmanager
    def _using(self) -> Iterator[int]:
        with self._lock:
            if self._lost:
                raise VktError(f"{self.name}: this handle was in use by a thread of the parent process when it "
                               "forked; open a new Logger here")
            if not self._handle:
                raise VktError(f"{self.name}: the handle is closed")
            self._busy += 1
        try:
            yield self._handle
        finally:
            with self._lock:
                self._busy -= 1

    def _call(self, what: str, function: Callable[..., int], *arguments: object) -> None:
        """Calls `function(handle, *arguments)`; raises for a status other than OK."""
        with self._using() as handle:
            code = function(handle, *arguments)
            if code != StatusCode.OK:
                raise _failure(what, code, _last_error(handle))

    def plugged(self) -> bool:
        """Whether the logger answers now."""
        plugged = ctypes.c_int(0)
        self._call("plug check", _lib.vktl_plugged, ctypes.byref(plugged))
        return plugged.value != 0

    def usb_address(self) -> int:
        """The logger's USB address."""
        address = ctypes.c_ubyte(0)
        self._call("USB address", _lib.vktl_usb_address, ctypes.byref(address))
        return address.value

    def record_start(self) -> None:
        """Starts a recording; LoggerError (status DENIED, its details saying why)
        while the logger's record-state model refuses it (the 20 s after a start,
        while it records, while a stop counts down). The model is the logger's,
        shared by every program of the user."""
        self._call("start", _lib.vktl_record_start)

    def record_stop(self) -> None:
        """Stops the recording; LoggerError (status DENIED, its details saying why)
        while the logger's model refuses it (the 20 s after a start, after a stop)."""
        self._call("stop", _lib.vktl_record_stop)

    def record_trigger(self) -> None:
        self._call("trigger", _lib.vktl_record_trigger)

    def record_status(self) -> Status:
        """Record state (the logger's model, shared by the user's programs), trigger
        count and record number."""
        out = _RecordStateOut()
        self._call("record status", _lib.vktl_record_status, ctypes.byref(out))
        try:
            state = RecordState(out.state)
        except ValueError:
            state = out.state
        return Status(state, out.triggerCount, out.recordNumber)

    def _entries(self) -> Tuple[List[Entry], bool]:
        """The recordings from one read of the directory, and whether it fills
        every entry the library reads (more may follow, out of reach)."""
        capacity = 64
        while True:
            rows = (_RecordingOut * capacity)()
            count = ctypes.c_size_t(0)
            more = ctypes.c_int(0)
            self._call("recording list", _lib.vktl_recordings, rows, capacity, ctypes.byref(count),
                       ctypes.byref(more))
            if count.value <= capacity:
                return [_entry_of(row) for row in rows[:count.value]], more.value != 0
            capacity = count.value

    def recordings(self) -> List[Entry]:
        """The recordings, in the logger's order, from one read of its directory.
        A DirectoryFullWarning says that the directory fills every entry the
        library reads: recordings after the last one listed cannot be reached."""
        entries, more = self._entries()
        if more:
            _warn_directory_full(len(entries))
        return entries

    def __iter__(self) -> Iterator[Entry]:
        return iter(self.recordings())

    def erase_all(self, timeout: Optional[float] = None) -> None:
        """Erases every recording and waits until the logger says it is done,
        at most `timeout` seconds (None: the logger's own limit of about three
        minutes; LoggerError with status TIMED_OUT after it). Refused (status
        IN_USE) while a download of this process runs."""
        self._call("erase", _lib.vktl_erase_all, _milliseconds(timeout, "erase timeout"))

    def download(self, number: int, path: _PathName, resume: bool = False,
                 progress: Optional[Callable[[int, int], object]] = None,
                 cancel: Union[CancelToken, threading.Event, _Flag, Callable[[], bool], None] = None) -> str:
        """Downloads recording `number` into the file `path` on the calling
        thread; returns `path` once it holds the recording exactly.

        The bytes go into a part file beside `path` (beside the file a link at
        `path` leads to), handed to the library as an open file and renamed
        onto `path` only once complete and still listed by the logger as at
        the start; an existing file's permissions (and where the user may, its
        owner and group) carry over. On every other end `path` is left as it
        was and DownloadError (or a subclass) raised, with `.status` and
        `.held`. A link in a sticky folder that every user may write (as
        /tmp) is followed only when it is this user's or the folder owner's,
        as the kernel's protected_symlinks rule follows one: another user's,
        at any step of a chain, raises DownloadError (BAD_ARGUMENT) and
        nothing is written.

        `progress(held, total)` is called after every chunk. `cancel` (a
        CancelToken, a threading.Event or a function returning True), set from
        another thread, stops the download after the chunk in hand:
        DownloadCancelled with `.size`. An exception raised by `progress`, or
        Ctrl-C (in the main thread, under Python's own SIGINT handler: the
        download cancels after the chunk in hand), is raised once the
        library's call has returned.

        `resume=True`: the part file ".NAME.vkt-partial-IIIIIIII" (IIIIIIII
        names the recording, as `vkt download --resume` does) is kept after a
        failure or cancel (`.part` names it) and continued from its length by
        the next call with resume=True (or by vkt); one of another user's, a
        link or one with a second name is refused. Without resume the part is
        removed at every end. The library compares the part's last bytes with
        the recording's first: a part of another recording (another logger's
        of the same name, size and date) is discarded and the recording
        downloaded from the start, with a PartMismatchWarning (and `progress`
        told 0 bytes held).

        A logger that stops answering in the middle holds this call (the
        library gives no transfer up, and sees a cancel only between chunks);
        the module-level download() has a stall limit for that."""
        number = _c_int(number, "recording number")
        target = _target_text(path)
        try:
            entries, _ = self._entries()
        except VktError as error:
            kind = _NoLoggerForDownload if isinstance(error, NoLoggerError) else DownloadError
            raise kind(f"the download of recording {number} did not start: {error}", error.status,
                       error.details) from None
        if not 1 <= number <= len(entries):
            raise DownloadError(f"there is no recording {number}; the logger has {len(entries)}",
                                StatusCode.NO_RECORDING, held=None)
        entry = entries[number - 1]
        token, check = _cancel_parts(cancel)
        caught: List[BaseException] = []
        interrupted: List[int] = []  # while the library's call runs: _interrupts_noted()'s

        def on_chunk(held: int, total: int) -> int:
            try:
                if progress is not None and not interrupted:
                    progress(held, total)
                return 1 if interrupted or (check is not None and check()) else 0
            except BaseException as error:  # raised once the library's call has returned
                caught.append(error)
                return 1

        transfer = _Transfer(number, target, entry.size, _identity(entry) if resume else None)
        try:
            with self._using() as handle, _interrupts_noted() as interrupted:
                code, details = transfer.run(handle, on_chunk, token)
            if transfer.started_over:
                warnings.warn(f"the part {transfer.part.path} did not match recording {number} (its bytes are "
                              "another recording's); downloaded from the start", PartMismatchWarning, stacklevel=2)
            if interrupted:
                caught.insert(0, KeyboardInterrupt())
            if caught:
                where = transfer.dispose(code)
                if hasattr(caught[0], "add_note"):
                    caught[0].add_note(f"the download was cancelled after {transfer.held} of {transfer.total} "
                                       f"bytes; {where}")
                raise caught[0]
            return transfer.finish(code, details)
        finally:
            transfer.close()


@contextlib.contextmanager
def _interrupts_noted() -> Iterator[List[int]]:
    """Ctrl-C while the block runs in the main thread under Python's own
    handler is noted in the list instead of raised: raised in a callback of
    the library's, KeyboardInterrupt would not get past the callback. The
    caller raises it once the library has returned."""
    noted: List[int] = []
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield noted
        return
    signal.signal(signal.SIGINT, lambda signum, frame: noted.append(signum))
    try:
        yield noted
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def open(name: Optional[str] = None, wait: Optional[float] = None) -> Logger:
    """A Logger on the logger `name` (the first that answers when None),
    waiting up to `wait` seconds for it to be plugged in."""
    return Logger(name, wait)


def _failure(what: str, code: int, details: str) -> VktError:
    """The exception for an operation `what` that ended with `code`."""
    text = _strerror(code)
    message = f"{what}: {text}" + (f" ({details})" if details and details != text else "")
    if code in (StatusCode.NOT_FOUND, StatusCode.GONE):
        return NoLoggerError(message, code, details)
    if code in (StatusCode.BAD_ARGUMENT, StatusCode.NO_MEMORY):
        return VktError(message, code, details)
    return LoggerError(message, code, details)


def _entry_of(row: _RecordingOut) -> Entry:
    created = (row.year, row.month, row.day, row.hour, row.minute, row.second)
    try:
        moment: Optional[_datetime] = _datetime(*created)
    except ValueError:
        moment = None
    return Entry(row.number, _text(row.name), row.size, moment, created)


class PartMismatchWarning(UserWarning):
    """Logger.download(resume=True) found the kept part to hold bytes that are
    not the recording's (another logger's recording of the same name, size
    and date): it discarded them and downloaded the recording from the start."""


class DirectoryFullWarning(UserWarning):
    """The logger's directory fills all the entries the library reads: there
    may be recordings after the last one listed that cannot be listed."""


def _warn_directory_full(listed: int) -> None:
    warnings.warn(f"the logger's directory fills all the entries the library reads; recordings after "
                  f"number {listed} cannot be listed", DirectoryFullWarning, stacklevel=3)


@contextlib.contextmanager
def _first_logger(no_logger: str) -> Iterator[Logger]:
    """A Logger on the first logger, closed at the end; NoLoggerError(no_logger) when there is none."""
    try:
        logger = Logger()
    except NoLoggerError as error:
        raise NoLoggerError(no_logger, error.status) from None
    with logger:
        yield logger


def _reword(error: VktError, no_logger: str, otherwise: str) -> VktError:
    """`error` of an operation on the first logger, in the module-level functions' words."""
    if isinstance(error, NoLoggerError):
        return NoLoggerError(no_logger, error.status, error.details)
    details = f" ({error.details})" if error.details else ""
    cause = _strerror(error.status) if error.status is not None else str(error)
    return type(error)(f"{otherwise}: {cause}{details}", error.status, error.details)


# ---- The module-level functions: the first logger, reached on each call -------------

def is_plugged() -> bool:
    """Whether a logger can be opened."""
    try:
        Logger().close()
        return True
    except NoLoggerError:
        return False


def _command(name: str, operation: Callable[[Logger], None]) -> None:
    with _first_logger(f"{name} not sent: no logger plugged in") as logger:
        try:
            operation(logger)
        except VktError as error:
            # A start or stop the record-state model refuses is not an error here.
            if error.status != StatusCode.DENIED:
                raise _reword(error, f"{name} not sent: no logger plugged in", f"{name} not sent") from None


def start() -> None:
    """Sends the start command (a start the record-state model refuses is not an error)."""
    _command("start", Logger.record_start)


def stop() -> None:
    """Sends the stop command (a stop the record-state model refuses is not an error)."""
    _command("stop", Logger.record_stop)


def trigger() -> None:
    """Sends a trigger."""
    _command("trigger", Logger.record_trigger)


def usb_address() -> int:
    """The logger's USB address (takes 1 s)."""
    with _first_logger("no logger plugged in") as logger:
        try:
            return logger.usb_address()
        except VktError as error:
            raise _reword(error, "no logger plugged in", "the logger did not report its USB address") from None


def status() -> Status:
    """Record state (the logger's model, shared by the user's programs), trigger count
    and record number (takes 1.3 s)."""
    with _first_logger("no logger plugged in") as logger:
        try:
            return logger.record_status()
        except VktError as error:
            raise _reword(error, "no logger plugged in", "the logger did not answer the status query") from None


# ---- Delete all ---------------------------------------------------------------------

# The thread of the last erase_all() and the failure it ended with.
_eraser: Optional[threading.Thread] = None
_erase_failure: List[VktError] = []


def erase_all() -> None:
    """Tells the logger to erase all recordings and returns: the erase runs on
    a thread of the module's, which erase_in_progress() follows; erase()
    waits for it and raises what it ended with. Refused (VktError) while a
    download of this module runs in this process: its file would get bytes
    that are not the recording's (the library refuses it during any download
    of the process, which erase() then raises)."""
    global _eraser
    refusal = "cannot erase while a download runs in this process"
    if _download_lock.locked() or _running_downloads[0]:
        raise VktError(refusal, StatusCode.IN_USE)
    if _eraser is not None and _eraser.is_alive():
        raise VktError("an erase started by erase_all() still runs", StatusCode.IN_USE)
    try:
        logger = Logger()
    except NoLoggerError as error:
        raise NoLoggerError("cannot erase: no logger plugged in", error.status) from None
    _erase_failure.clear()

    def erase_and_wait() -> None:
        try:
            with logger:
                logger.erase_all()
        except VktError as error:
            _erase_failure.append(VktError(refusal, error.status, error.details)
                                  if error.status == StatusCode.IN_USE else error)

    _eraser = threading.Thread(target=erase_and_wait, name="vkt_api erase", daemon=True)
    _eraser.start()


def erase_in_progress() -> bool:
    """True from erase_all() until the logger reports that it has finished (or the erase failed)."""
    return _eraser is not None and _eraser.is_alive()


def erase(timeout: float = 185.0, poll_interval: float = 1.0) -> None:
    """Erases all recordings and waits for the logger to finish."""
    erase_all()
    deadline = time.monotonic() + timeout
    while erase_in_progress():
        if time.monotonic() > deadline:
            raise LoggerError(f"the logger still reports busy after {timeout:g} s", StatusCode.TIMED_OUT)
        if _eraser is not None:
            _eraser.join(poll_interval)
    if _erase_failure:
        raise _erase_failure[0]


# ---- Recording list ---------------------------------------------------------------

def count() -> int:
    """The number of recordings on the logger (as many as recordings() lists)."""
    return len(recordings())


def recordings() -> List[Recording]:
    """The recordings, numbered from 1, from one read of the logger's directory.
    LoggerError when it cannot be read. Where the directory fills all the
    entries the library reads, DirectoryFullWarning says that more may follow
    that cannot be listed."""
    with _first_logger("no logger plugged in") as logger:
        try:
            entries, more = logger._entries()
        except VktError as error:
            raise _reword(error, "no logger plugged in", "the logger's directory cannot be read") from None
    if more:
        _warn_directory_full(len(entries))
    return [_recording_of(entry) for entry in entries]


def _recording_of(entry: Entry) -> Recording:
    """The entry as `vkt list` shows it: the library's name, the stamp as texts."""
    year, month, day, hour, minute, second = entry.created
    date, time_text = f"{day:02d}.{month:02d}.{year:04d}", f"{hour:02d}:{minute:02d}:{second:02d}"
    return Recording(entry.number, entry.name, date, time_text, entry.size, _datetime_of(date, time_text))


# ---- Download -----------------------------------------------------------------------

# The codes of VKT_API.h besides 0 and 1, for download_start() and download_progress().
DOWNLOAD_NO_ROOM = 3        # VKT_DOWNLOAD_NO_ROOM: VKT_DownloadStart found too little free space
PROGRESS_IDLE = -1          # VKT_PROGRESS_IDLE: no percentage to show
PROGRESS_OUT_OF_SPACE = -10  # VKT_PROGRESS_OUT_OF_SPACE: the file system ran full

# After a cancel the library copies the chunk in hand and returns; a download
# not ended after this long waits for a logger that stopped answering (the
# library never gives up a transfer).
_WORKER_END_WAIT = 5.0


def download_start(number: int, path: Optional[str] = None) -> None:
    """Starts the library's own download worker (VKT_DownloadStart) on
    recording `number` into `path` (the fixed target when None) and returns at
    once. Prefer download(), which sees the end and keeps an existing file
    until the new one is complete."""
    number = _c_int(number, "recording number")
    if _download_lock.locked():
        # The module's downloads take turns with the library's worker, as
        # the library's own downloads do.
        raise DownloadError("a download is already running in this process (download())")
    code = (_lib.VKT_DownloadStart2(number) if path is None
            else _lib.VKT_DownloadStart(number, _c_path(path)))
    if code == DOWNLOAD_NO_ROOM:
        raise NotEnoughSpaceError(f"too little free space for recording {number}")
    if code != 0:
        raise DownloadError(f"the download of recording {number} did not start")


def download_progress() -> int:
    """The library's worker: 0..100 while it runs, -1 idle (also before the first chunk), -10 out of space."""
    return int(_lib.VKT_DownloadGetProgress())


def download_cancel() -> None:
    """Asks the library's worker to stop after its current chunk; does not wait."""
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
    if sys.platform != "win32" and not home:
        try:
            import pwd
            home = pwd.getpwuid(os.getuid()).pw_dir
        except (ImportError, KeyError):
            home = None
    if not home:
        raise DownloadError("no home directory ($HOME) for the fixed download target")
    return os.path.join(home, "QuendixDownload", "VKT.QZx")


def _target_text(path: _PathName) -> str:
    target = os.fsdecode(_c_path(path))
    if target == "":
        raise ValueError("download: the empty path is no file name")
    return target


def _cancel_parts(cancel: Union[CancelToken, _Flag, Callable[[], object], None]
                  ) -> Tuple[Optional[int], Optional[Callable[[], bool]]]:
    """`cancel` as the library's token and a check for the progress function."""
    if cancel is None:
        return None, None
    if isinstance(cancel, CancelToken):
        return cancel._token, None
    if isinstance(cancel, _Flag):
        return None, cancel.is_set
    if callable(cancel):
        function = cancel
        return None, lambda: bool(function())
    raise TypeError(f"cancel: {type(cancel).__name__} is no CancelToken, Event or function")


def _identity(entry: Entry) -> str:
    """What names the recording in its resumable part's name, as vkt download
    --resume names it: eight hex digits of the 32-bit FNV-1a hash of its
    stored name, size and creation stamp."""
    year, month, day, hour, minute, second = entry.created
    text = f"{entry.name}|{entry.size}|{year}-{month}-{day}|{hour}:{minute}:{second}".encode("latin-1")
    hashed = 2166136261
    for byte in text:
        hashed = ((hashed ^ byte) * 16777619) & 0xFFFFFFFF
    return f"{hashed:08x}"


# Downloads of this module running in this process (the module's own count:
# erase_all() refuses meanwhile without asking the library).
_running_downloads = [0]
_running_lock = threading.Lock()


class _Transfer:
    """One download of recording `number` (`total` bytes) into `target`: the
    part file beside it, the library's copy into it, and how it ended."""

    def __init__(self, number: int, target: str, total: int, identity: Optional[str]):
        self.number, self.target, self.total = number, target, total
        self.resume = identity is not None
        # A device or folder at the target is never replaced. An existing file
        # is replaced by one with its permissions (and where the user may, its
        # owner and group); a link is written through to where it points
        # (not another user's in a shared sticky folder: _link_target()).
        try:
            existing: Optional[os.stat_result] = os.stat(target)
        except OSError:
            existing = None
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            raise DownloadError(f"{target} is no regular file; downloads go into regular files only",
                                StatusCode.BAD_ARGUMENT)
        self.existing = existing
        self.destination = _link_target(target)
        mode = stat.S_IMODE(existing.st_mode) & 0o777 if existing is not None else 0o666
        self.part = _Part.resumable(target, self.destination, identity, mode) if identity else \
            _Part.fresh(target, self.destination, mode)
        self.offset = self.part.size()
        self.held = self.offset
        self.started_over = False
        self.where: Optional[str] = None
        if self.offset > total:  # not a part of this recording: started again
            self.part.truncate(0)
            self.offset = self.held = self.part.size()

    def run(self, handle: int, on_chunk: Callable[[int, int], int], token: Optional[int]) -> Tuple[int, str]:
        """The library's copy into the part, from its length on: the status and its details.
        `started_over` tells afterwards whether the library found the part's
        bytes to be another recording's and copied from byte 0 (RESTARTED is
        given as OK then)."""

        def told(held: int, total: int) -> int:
            if held == 0:  # told only when a resume starts over
                self.started_over = True
            return on_chunk(held, total)

        callback = _PROGRESS(lambda _context, held, total: told(held, total))
        held = ctypes.c_uint64(self.offset)
        with _running_lock:
            _running_downloads[0] += 1
        try:
            self.part.seek(self.offset)
            code = _lib.vktl_download_fd(handle, self.number, self.part.os_handle(), self.offset, callback, None,
                                         token, ctypes.byref(held))
        finally:
            with _running_lock:
                _running_downloads[0] -= 1
        self.held = held.value
        details = "" if code == StatusCode.OK else _last_error(handle)
        if code == StatusCode.RESTARTED:
            self.started_over, code, details = True, StatusCode.OK, ""
        if self.started_over:
            self.offset = 0
        return code, details

    def dispose(self, code: int = StatusCode.CANCELLED) -> str:
        """What became of the part after an end other than complete, in words:
        kept to resume from (its bytes of one recording), else removed."""
        if self.where is not None:
            return self.where
        if self.resume and code != StatusCode.CHANGED and self.held > 0:
            # After a refused write the file may hold part of one more chunk.
            self.part.truncate(self.held)
            self.where = (f"{self.target} is left as it was; the {self.held} bytes copied are kept in "
                          f"{self.part.path} to resume from")
        else:
            self.where = _where_part_went(self.part, self.target)
        return self.where

    def finish(self, code: int, details: str) -> str:
        """Puts the complete part in place (code OK) and returns the target, or
        raises the error the end `code` makes."""
        if code == StatusCode.OK:
            if self.existing is not None:
                self.part.take_ownership_of(self.existing)
            try:
                self.part.put_in_place(self.destination)
            except FileExistsError:
                raise DownloadError(f"the download's own file {self.part.keep()} was replaced by another file "
                                    f"during the download; {self.target} is left as it was",
                                    held=self.held) from None
            except OSError as error:
                raise DownloadError(f"cannot put the download in place as {self.target}: {error.strerror}; it is "
                                    f"in {self.part.keep()}", held=self.held) from None
            return self.target
        raise self.failure(code, details)

    def failure(self, code: int, details: str) -> DownloadError:
        where = self.dispose(code)
        kept = self.part.path if self.where and "to resume from" in self.where else None
        held, total, n = self.held, self.total, self.number
        fields: Dict[str, Any] = dict(status=code, details=details, held=held, part=kept)
        if code == StatusCode.CANCELLED:
            return DownloadCancelled(f"download cancelled after {held} of {total} bytes; {where}", held,
                                     code, details, kept)
        if code == StatusCode.NO_ROOM:
            return NotEnoughSpaceError(f"too little free space for {total - self.offset} bytes where {self.target} "
                                       f"lies; {where}", **fields)
        if code == StatusCode.TARGET_FULL:
            return OutOfSpaceError(f"the file system of {self.target} ran out of space after {held} of {total} "
                                   f"bytes; {where}", **fields)
        if code == StatusCode.CHANGED:
            return DownloadError(f"recording {n} changed on the logger during the download (erased by another "
                                 f"program?): the bytes copied are not the recording listed at the start; {where}",
                                 **fields)
        text = _strerror(code)
        if held == self.offset and code in (StatusCode.NOT_FOUND, StatusCode.GONE):
            return _NoLoggerForDownload(f"the download of recording {n} did not start: no logger plugged in; "
                                        f"{where}", **fields)
        if held == self.offset:
            return DownloadError(f"the download of recording {n} did not start: {text} ({details}); {where}",
                                 **fields)
        return DownloadError(f"the download stopped after {held} of {total} bytes ({text}); {where}", **fields)

    def close(self) -> None:
        """Removes the part unless it is in place or kept, and closes it."""
        if self.where is None or "to resume from" not in self.where:
            self.part.discard()
        self.part.close()


class _Part:
    """The file beside the target that a download goes into, open here and
    handed to the library as the open file: whatever another program that
    may write the folder puts in its name's place meanwhile, the bytes go into
    the file made here, and it is put in place only while its name still is
    that file.

    fresh(): ".NAME.vkt-XXXXXX", created exclusively, removed at every end
    but the complete one. resumable(): ".NAME.vkt-partial-IIIIIIII", opened
    (or made) without following a link, a regular file of this user's with no
    second name, locked against a second download into it."""

    def __init__(self, path: str, fd: int):
        self.path: Optional[str] = path
        self._fd: Optional[int] = fd

    @classmethod
    def fresh(cls, target: str, destination: str, mode: int) -> "_Part":
        folder, name = os.path.split(destination)
        name = _shortened(folder, name, len(".vkt-") + 6)
        letters = string.ascii_letters + string.digits
        for _ in range(100):
            suffix = "".join(secrets.choice(letters) for _ in range(6))
            path = os.path.join(folder, f".{name}.vkt-{suffix}")
            try:
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | _O_BINARY | _O_CLOEXEC, mode)
            except FileExistsError:
                continue
            except OSError as error:
                raise _cannot_make(target, folder, error) from None
            return cls(path, fd)
        raise DownloadError(f"cannot write {target}: no free name for its part file")

    @classmethod
    def resumable(cls, target: str, destination: str, identity: str, mode: int) -> "_Part":
        folder, name = os.path.split(destination)
        suffix = "partial-" + identity
        path = os.path.join(folder, f".{_shortened(folder, name, len('.vkt-') + len(suffix))}.vkt-{suffix}")

        def refused(why: str, status: int = StatusCode.BAD_ARGUMENT) -> DownloadError:
            return DownloadError(f"cannot resume into {target}: {why} (remove it, or download without resume)",
                                 status)

        try:
            # One that is there is opened without waiting, should it be a FIFO.
            fd = os.open(path, os.O_RDWR | os.O_CREAT | _O_NOFOLLOW | _O_NONBLOCK | _O_BINARY | _O_CLOEXEC, mode)
        except OSError as error:
            if error.errno == errno.ELOOP:
                raise refused(f"{path} is a symbolic link, which is not followed") from None
            raise _cannot_make(target, folder, error) from None
        part = cls(path, fd)
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                raise refused(f"{path} is no regular file")
            if hasattr(os, "geteuid") and st.st_uid != os.geteuid():
                raise refused(f"{path} belongs to another user")
            if st.st_nlink != 1:
                raise refused(f"{path} has other names (hard links)")
            if _fcntl is not None:
                try:
                    _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
                except BlockingIOError:
                    raise refused(f"another download is writing {path}", StatusCode.IN_USE) from None
            if sys.platform != "win32" and _O_NONBLOCK:
                os.set_blocking(fd, True)
        except BaseException:
            part.path = None  # not ours to remove
            part.close()
            raise
        return part

    def os_handle(self) -> int:
        """What the library takes as the open file: the descriptor (on Windows its HANDLE)."""
        if sys.platform == "win32":
            import msvcrt
            return msvcrt.get_osfhandle(self._open())
        return self._open()

    def _open(self) -> int:
        """The descriptor; ValueError once closed."""
        if self._fd is None:
            raise ValueError(f"{self.path}: the part file is closed")
        return self._fd

    def seek(self, offset: int) -> None:
        os.lseek(self._open(), offset, os.SEEK_SET)

    def truncate(self, length: int) -> None:
        try:
            os.ftruncate(self._open(), length)
        except OSError:
            pass

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def size(self) -> int:
        return os.fstat(self._open()).st_size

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

    def keep(self) -> Optional[str]:
        """Gives up its name: it stays where it is."""
        path, self.path = self.path, None
        return path

    def take_ownership_of(self, like: os.stat_result) -> None:
        """The permissions of the file it replaces (and where the user may,
        its owner and group)."""
        if sys.platform == "win32" or self._fd is None:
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
        path = self.path
        if path is None or not self.name_is_ours():
            raise FileExistsError(errno.EEXIST, "replaced by another file")
        if os.name == "nt":
            self.close()  # Windows renames no file that is open
        os.replace(path, destination)
        self.path = None


_O_BINARY = getattr(os, "O_BINARY", 0)
_O_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)  # a FIFO put at the part's name does not hold the open


def _cannot_make(target: str, folder: str, error: OSError) -> DownloadError:
    if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
        return DownloadError(f"cannot write {target}: no file can be made in its folder {folder or '.'} "
                             f"({error.strerror})", StatusCode.BAD_ARGUMENT)
    return DownloadError(f"cannot write {target}: {error.strerror}", StatusCode.BAD_ARGUMENT)


def _shortened(folder: str, name: str, added: int) -> str:
    """What the part's name holds of `name`: all of it, or where the part's
    name (a dot, the name and `added` more bytes) would be longer than the
    folder allows, its first bytes (whole characters)."""
    added += len(".")
    limit = 255
    if sys.platform != "win32":
        try:
            limit = os.pathconf(folder or ".", "PC_NAME_MAX")
        except (OSError, ValueError):
            pass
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


def _user_text(uid: int) -> str:
    """ "nobody (uid 65534)", or "uid 65534" for a user without a name."""
    if sys.platform != "win32":
        import pwd
        try:
            return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
        except KeyError:
            pass
    return f"uid {uid}"


def _link_refused(link: str, st: os.stat_result) -> Optional[str]:
    """Why the link `link` (its lstat `st`) is not followed, or None when it
    may be: the kernel's rule for links in a sticky folder that every user
    may write (fs.protected_symlinks), whatever that setting is here: only
    this user's links there and the folder owner's are followed."""
    if not hasattr(os, "geteuid") or st.st_uid == os.geteuid():
        return None
    folder = os.path.dirname(link) or "."
    try:
        where = os.stat(folder)
    except OSError as error:
        return f"refused to follow the symbolic link {link}: its folder {folder} cannot be checked: {error.strerror}"
    if where.st_mode & (stat.S_ISVTX | stat.S_IWOTH) != stat.S_ISVTX | stat.S_IWOTH or where.st_uid == st.st_uid:
        return None
    return (f"refused to follow the symbolic link {link}: it belongs to {_user_text(st.st_uid)}, in the sticky "
            f"folder {folder} that every user may write and {_user_text(where.st_uid)} owns; such a link is "
            f"followed only when it is this user's or the folder owner's")


def _link_target(path: str) -> str:
    """Where `path` leads: itself, or the file at the end of its symbolic
    links (also one that does not exist yet). A link that _link_refused()
    refuses, at any step, raises DownloadError (nothing is written)."""
    at = path
    for _ in range(40):
        try:
            st = os.lstat(at)
        except OSError:
            return at
        if not stat.S_ISLNK(st.st_mode):
            return at
        why = _link_refused(at, st)
        if why is not None:
            raise DownloadError(f"{why}; nothing was written", StatusCode.BAD_ARGUMENT)
        to = os.readlink(at)
        at = to if os.path.isabs(to) else os.path.join(os.path.dirname(at), to)
    return at


# download() and download_start() run one at a time in a process.
_download_lock = threading.Lock()


def _after_fork_in_child() -> None:
    # Only the forking thread lives on in the child: a lock or a handle that
    # another thread of the parent held is that thread's, which is not here.
    global _download_lock
    _download_lock = threading.Lock()
    _running_downloads[0] = 0
    for logger in list(_loggers):
        logger._lock = threading.Lock()
        if logger._busy:
            logger._lost = True
            logger._busy = 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class _Stalled(Exception):
    pass


class _Cancelled(Exception):
    pass


def download(number: int, path: Optional[str] = None,
             progress: Optional[Callable[[int, int, int], object]] = None,
             cancel: Optional[Union[threading.Event, Callable[[], bool]]] = None,
             poll_interval: float = 0.1, stall_timeout: Optional[float] = 30.0) -> str:
    """Downloads recording `number` of the first logger into `path` (the
    library's fixed target when None) and waits for the end; returns the path.

    The recording goes into a new file beside `path` (".NAME.vkt-XXXXXX"),
    which replaces `path` only once it holds the recording's bytes exactly and
    the logger still lists the recording as at the start; on every other end
    `path` is left as it was and the part is removed.

    The library's download runs on a thread of this call's own while this
    thread watches it: `progress(percent, bytes_copied, total)` is called here
    as it goes on (every `poll_interval` seconds at most). `cancel` (an Event,
    or a function returning True) cancels it and raises DownloadCancelled with
    the bytes copied. Every exception that leaves this function
    (KeyboardInterrupt, one of `progress`, ...) first cancels the download and
    waits for its end (5 s at most: a download not ended by then waits for a
    logger that stopped answering; it ends on its own once the logger answers).
    `stall_timeout`: when the bytes copied do not change for this many seconds
    the logger has stopped answering, and the download is cancelled and
    DownloadError raised (None: wait for ever, as the library does)."""
    number = _c_int(number, "recording number")
    if stall_timeout is not None and (math.isnan(stall_timeout) or stall_timeout <= 0):
        raise ValueError(f"download: stall_timeout {stall_timeout} is no time (a number of seconds above 0, "
                         "or None)")
    target = fixed_download_target() if path is None else _target_text(path)
    listing = recordings()
    if not 1 <= number <= len(listing):
        raise DownloadError(f"there is no recording {number}; the logger has {len(listing)}",
                            StatusCode.NO_RECORDING)
    if not _download_lock.acquire(blocking=False):
        raise DownloadError("a download is already running in this process")
    try:
        if path is None:
            try:
                os.makedirs(os.path.dirname(target), exist_ok=True)
            except OSError as error:
                raise DownloadError(f"cannot make the folder {os.path.dirname(target)}: "
                                    f"{error.strerror}") from None
        transfer = _Transfer(number, target, listing[number - 1].size or 0, None)
        try:
            logger = Logger()
        except NoLoggerError as error:
            transfer.close()
            raise _NoLoggerForDownload("the download did not start: no logger plugged in", error.status) from None
        return _watched(logger, transfer, progress, cancel, poll_interval, stall_timeout)
    finally:
        _download_lock.release()


class _Watch:
    """What a download's thread and the thread watching it share (under their condition)."""

    def __init__(self, held: int) -> None:
        self.held = held
        self.done = False
        self.outcome: Union[Tuple[int, str], BaseException, None] = None
        self.abandoned = False


def _watched(logger: Logger, transfer: _Transfer, progress: Optional[Callable[[int, int, int], object]],
             cancel: Union[_Flag, Callable[[], object], None], poll_interval: float,
             stall_timeout: Optional[float]) -> str:
    """Runs the transfer on a thread of its own and watches it from this one."""
    token = CancelToken()
    ended = threading.Condition()
    shared = _Watch(transfer.offset)

    def on_chunk(held: int, total: int) -> int:
        shared.held = held
        return 0

    def work() -> None:
        try:
            with logger._using() as handle:
                outcome: Union[Tuple[int, str], BaseException] = transfer.run(handle, on_chunk, token._token)
        except BaseException as error:
            outcome = error
        with ended:
            shared.outcome, shared.done = outcome, True
            ended.notify_all()
            if shared.abandoned:  # the caller has gone: the rest is this thread's
                transfer.close()
                logger.close()

    def requested() -> bool:
        if cancel is None:
            return False
        return cancel.is_set() if isinstance(cancel, _Flag) else bool(cancel())

    total = transfer.total
    worker = threading.Thread(target=work, name=f"vkt_api download {transfer.number}", daemon=True)
    abandoned = False
    try:
        try:
            worker.start()  # KeyboardInterrupt may come here too, with the thread started
        except RuntimeError:  # no thread: nothing to wait for
            shared.done = True
            raise
        reported, moved = transfer.offset, time.monotonic()
        while True:
            with ended:
                ended.wait_for(lambda: shared.done, timeout=poll_interval)
                done, held = shared.done, shared.held
            if held != reported:
                reported, moved = held, time.monotonic()
                if progress is not None:
                    progress(held * 100 // total if total else 100, held, total)
            if done:
                break
            if requested():
                raise _Cancelled()
            if stall_timeout is not None and time.monotonic() - moved > stall_timeout:
                raise _Stalled()
        outcome = shared.outcome
        if isinstance(outcome, BaseException):
            raise outcome
        code, details = cast(Tuple[int, str], outcome)  # set by the thread before done
        result = transfer.finish(code, details)
        if progress is not None and reported != total:
            progress(100, total, total)
        return result
    except BaseException as error:
        if isinstance(error, VktError) and shared.done:
            raise
        # Whatever ends this call ends the library's download first.
        token.set()
        deadline = time.monotonic() + _WORKER_END_WAIT
        while True:
            try:
                with ended:
                    if not ended.wait_for(lambda: shared.done, timeout=max(deadline - time.monotonic(), 0)):
                        shared.abandoned = abandoned = True
                        where = transfer.dispose()
                break
            except KeyboardInterrupt:
                continue  # the download is being waited for already
        if not abandoned:
            where = transfer.dispose()
        size, expected = max(shared.held, transfer.held), total
        if abandoned:
            message = (f"the logger stopped answering; the download was abandoned after {size} of "
                       f"{expected} bytes; {where}")
            if isinstance(error, (_Stalled, _Cancelled)):
                raise DownloadError(message, held=size) from None
            if hasattr(error, "add_note"):
                error.add_note(message)
            raise
        if isinstance(error, _Stalled):
            raise DownloadError(f"the logger stopped answering: nothing moved for {stall_timeout} s; "
                                f"the download was cancelled after {size} of {expected} bytes; {where}",
                                StatusCode.CANCELLED, held=size) from None
        if isinstance(error, _Cancelled):
            raise DownloadCancelled(f"download cancelled after {size} of {expected} bytes; {where}",
                                    size) from None
        raise
    finally:
        if not abandoned:
            transfer.close()
            logger.close()
