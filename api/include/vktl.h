/*
 * vktl - handle-based access to USB data loggers, in the same library as
 * the VKT_ functions of VKT_API.h (libVKT_API.so.1, VKT_API.dll).
 *
 * Where VKT_API.h reaches one logger (the first of Ezusb-0..2 that answers)
 * with one download at a time on a worker thread of the library, this
 * interface names each attached logger, opens a handle on the one wanted
 * and does every operation on the caller's thread, the download included:
 * it returns when the download has ended and says exactly how. Several
 * handles on several loggers may be used at once, from several threads; one
 * handle may be used from several threads too (its commands take turns).
 *
 * Both interfaces share the library's state: one cross-process lock per
 * logger and one diagnostic log per process. The record-state model is kept
 * apart: the handles have one per logger, shared by every process of the
 * user (a small state file per logger in the user's runtime folder), so
 * that any program reports the state that the logger's last start and stop
 * imply; the VKT_ functions keep theirs per process, as VKT_API.h says, and
 * also note the starts and stops they send in the logger's model.
 *
 * Every function returns a vktl_status (VKTL_OK, 0, when it did its work)
 * unless it says otherwise; vktl_strerror() names each status, and
 * vktl_last_error() gives the details of a handle's last failure. Outputs go
 * through pointers the caller supplies; the library allocates nothing that
 * the caller frees, but for the handle itself (vktl_close) and a cancel
 * token (vktl_cancel_free).
 */
#ifndef VKTL_H
#define VKTL_H

#include <stddef.h>
#include <stdint.h>

#include "VKT_API.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vktl_status {
    VKTL_OK = 0,
    VKTL_CANCELLED = 1,     /* download: ended by its cancel token or its progress function */
    VKTL_TARGET_FULL = 2,   /* download: the target's file system ran out of space */
    VKTL_NO_ROOM = 3,       /* download: too little free space at the start; nothing written */
    VKTL_GONE = 4,          /* the logger went away (unplugged, link lost) or is not there */
    VKTL_READ_FAILED = 5,   /* a read from the logger failed while it stayed there */
    VKTL_BAD_ARGUMENT = 6,  /* a null pointer, a bad offset, a target that cannot be written */
    VKTL_NOT_FOUND = 7,     /* no logger of that name, or none at all */
    VKTL_BUSY = 8,          /* another program kept the logger past the wait limit */
    VKTL_NO_ANSWER = 9,     /* the logger's controller did not answer or acknowledge */
    VKTL_DENIED = 10,       /* the record-state model refuses a start or stop now */
    VKTL_NO_RECORDING = 11, /* no recording of that number */
    VKTL_WRITE_FAILED = 12, /* the target refused a write (not for lack of space) */
    VKTL_NO_VOLUME = 13,    /* the logger's volume or directory cannot be read */
    VKTL_CHANGED = 14,      /* download: the recording changed on the logger meanwhile (erased) */
    VKTL_IN_USE = 15,       /* erase: a download of this process is running */
    VKTL_TIMED_OUT = 16,    /* erase: the logger was still erasing when the wait ended */
    VKTL_NO_MEMORY = 17,
    VKTL_RESTARTED = 18     /* download: done, but from byte 0: the bytes kept before the offset were
                               not this recording's (see vktl_download) */
} vktl_status;

/* A short English text for `status` ("cancelled", "logger gone", ...);
 * never null. */
VKT_EXPORT const char* VKT_CALL vktl_strerror(vktl_status status);

/* The library's version and date texts, as VKT_GetDLLInfo gives them
 * ("1.15", "11.09.2009"), into buffers of at least 8 and 12 bytes; either
 * may be null. */
VKT_EXPORT vktl_status VKT_CALL vktl_version(char* version, size_t versionSize, char* date, size_t dateSize);

/* The fixed target that VKT_DownloadStart2 writes, for a download that is
 * given none: "C:\QuendixDownload\VKT.QZx" on Windows, QuendixDownload/VKT.QZx
 * in the user's home directory elsewhere. Its folder is made when missing.
 * VKTL_BAD_ARGUMENT when `path` cannot take it, VKTL_NOT_FOUND when there
 * is no home directory, VKTL_WRITE_FAILED when the folder cannot be made. */
VKT_EXPORT vktl_status VKT_CALL vktl_fixed_target(char* path, size_t size);

/* Switches the diagnostic log "VKT_API.log" in the current directory on (any
 * non-zero value) or off, the same switch as VKT_LogDLL's. Each operation of
 * a handle writes one line there with the logger's name: "Status vktl NAME:"
 * and what it did, or "Error  vktl NAME:" with the details and the status. */
VKT_EXPORT void VKT_CALL vktl_set_logging(int on);

/* ---- Devices ------------------------------------------------------------ */

#define VKTL_NAME_SIZE 64

typedef struct vktl_device_info {
    /* Stable while the logger stays plugged in where it is: "Ezusb-0" (the
     * emulator's sockets, the driver's device objects on Windows),
     * "usb-1-4.2" (a USB logger by bus and ports). */
    char name[VKTL_NAME_SIZE];
    char kind[16]; /* "socket", "usb" or "driver" */
} vktl_device_info;

/* The loggers attached now, of every device backend, into up to `capacity`
 * entries of `devices` (null when `capacity` is 0). Returns how many are
 * attached, which may exceed `capacity`. Nothing is sent to a logger; one
 * listed may still fail to open. */
VKT_EXPORT int VKT_CALL vktl_list_devices(vktl_device_info* devices, int capacity);

typedef struct vktl_logger vktl_logger;

/* Opens a handle on the logger `name` (as vktl_list_devices names it), or on
 * the first of Ezusb-0..2 that answers when `name` is null or empty, as the
 * VKT_ functions do. VKTL_NOT_FOUND when it is not there. A logger that is
 * there but too busy to take another connection (many programs or threads
 * opening it at once) is tried again within the device's wait limit (15 s):
 * VKTL_BUSY when it stayed so throughout. */
VKT_EXPORT vktl_status VKT_CALL vktl_open(const char* name, vktl_logger** logger);

/* The same, waiting up to `timeoutMs` milliseconds for the logger to be
 * plugged in (tried every 200 ms); VKTL_NOT_FOUND when the time ran out,
 * VKTL_BUSY at once as vktl_open says. */
VKT_EXPORT vktl_status VKT_CALL vktl_open_wait(const char* name, unsigned timeoutMs, vktl_logger** logger);

/* Closes the handle. No operation on it may still be running. Null is ignored. */
VKT_EXPORT void VKT_CALL vktl_close(vktl_logger* logger);

/* The name of the device the handle reaches ("Ezusb-0"); never null. */
VKT_EXPORT const char* VKT_CALL vktl_name(const vktl_logger* logger);

/* The details of the handle's last failure, what failed and where
 * ("recording 7: the logger lists 3 recordings"), copied into `text` (up to
 * `size` bytes with the zero byte; may be null when `size` is 0); "" when the
 * last operation returned VKTL_OK. After a download that started over (see
 * vktl_download) it begins with "the part did not match the recording;
 * downloaded from the start". Returns the length of the whole text. */
VKT_EXPORT size_t VKT_CALL vktl_last_error(const vktl_logger* logger, char* text, size_t size);

/* ---- Operations on a handle ------------------------------------------- *
 * Each one reaches the logger afresh, so a handle outlives an unplug: once
 * the logger is back, the next operation finds it again. */

/* *plugged: 1 when the logger answers now (or is there but too busy to take
 * another connection, as vktl_open says), else 0. VKTL_OK either way. */
VKT_EXPORT vktl_status VKT_CALL vktl_plugged(vktl_logger* logger, int* plugged);

/* The logger's USB address, as VKT_RecordGetUSBAdr asks it. A question to
 * the logger's controller is one command: the logger is held from the
 * question through the wait for the answer (1 s here, 0.3 s for the status)
 * to the read of the reply, so the questions of other threads and programs
 * wait their turn instead of taking each other's answers. */
VKT_EXPORT vktl_status VKT_CALL vktl_usb_address(vktl_logger* logger, unsigned char* address);

/* Start, stop and trigger a recording. Start and stop follow the logger's
 * record-state model, with the timing of the VKT_ functions' model: a start
 * leads to Waiting for Record for 20 s (start and stop refused), then
 * Recording (stop permitted); a stop's lag (10 s, and 1 s more for every
 * 500 s recorded) counts down, and a start is permitted again one second
 * after it has run out; a second stop waits for a start. While the model
 * refuses a command, nothing is sent, the result is VKTL_DENIED and
 * vktl_last_error() says why ("start refused: a recording started 5 s ago
 * is waiting for record (20 s)"). The model is tested and changed while the
 * logger is held across processes, so of two programs that start at once
 * one start is sent. It knows only the commands of this user's programs
 * that use this library; a missing or damaged state file counts as a
 * logger nobody has started or stopped. */
VKT_EXPORT vktl_status VKT_CALL vktl_record_start(vktl_logger* logger);
VKT_EXPORT vktl_status VKT_CALL vktl_record_stop(vktl_logger* logger);
VKT_EXPORT vktl_status VKT_CALL vktl_record_trigger(vktl_logger* logger);

/* Record states, as VKT_RecordGetStatus reports them. */
#define VKTL_STOPPED 0
#define VKTL_RECORDING 1
#define VKTL_WAITING_FOR_STOP 2
#define VKTL_WAITING_FOR_RECORD 3

typedef struct vktl_record_state {
    int state;                /* one of the four above, from the logger's record-state model */
    unsigned triggerCount;    /* from the logger */
    unsigned recordNumber;    /* from the logger */
} vktl_record_state;

/* Asks the USB address, then the status at that address: two questions,
 * each holding the logger as vktl_usb_address says (1.3 s together). */
VKT_EXPORT vktl_status VKT_CALL vktl_record_status(vktl_logger* logger, vktl_record_state* status);

typedef struct vktl_recording {
    int number;            /* 1 for the first; the number vktl_download and VKT_DownloadStart take */
    /* The file name as stored, with its dot: "RC000010.VKT". The entry's eight
     * name and three extension characters, each without the blanks that pad
     * them, joined by a dot; no dot when the extension is empty ("README");
     * "A.B     " and "VKT" give "A.B.VKT"; bytes outside printable ASCII are
     * '_'. At most 12 characters. */
    char name[16];
    uint64_t size;         /* bytes, the pieces of a recording stored in pieces joined */
    int year, month, day;  /* the entry's creation date */
    int hour, minute, second;
} vktl_recording;

/* Reads the logger's directory once and fills up to `capacity` entries of
 * `recordings` (null when `capacity` is 0) in the logger's order. *count
 * receives how many there are, which may exceed `capacity`. *more (may be
 * null) is 1 when the directory fills every entry the library reads, so
 * that recordings after the last one listed cannot be reached. */
VKT_EXPORT vktl_status VKT_CALL vktl_recordings(vktl_logger* logger, vktl_recording* recordings, size_t capacity,
                                                size_t* count, int* more);

/* Erases every recording and waits until the logger says it is done, at most
 * `timeoutMs` milliseconds (0: the logger's own limit of about three
 * minutes). Refused with VKTL_IN_USE while a download of this process runs
 * (through either interface). */
VKT_EXPORT vktl_status VKT_CALL vktl_erase_all(vktl_logger* logger, unsigned timeoutMs);

/* ---- Download ------------------------------------------------------------ */

/* A download reads the recording in chunks of at most this many bytes (110
 * sectors), each written to the target before the next is read. */
#define VKTL_CHUNK_BYTES 56320

/* A cancel token: set from any thread, seen by the download between two
 * chunks, and at its start: a token set already ends it with VKTL_CANCELLED
 * before anything is written or cut (*held = offset). */
typedef struct vktl_cancel vktl_cancel;
VKT_EXPORT vktl_cancel* VKT_CALL vktl_cancel_new(void); /* null when out of memory */
VKT_EXPORT void VKT_CALL vktl_cancel_set(vktl_cancel* cancel);
VKT_EXPORT void VKT_CALL vktl_cancel_reset(vktl_cancel* cancel);
VKT_EXPORT int VKT_CALL vktl_cancel_is_set(const vktl_cancel* cancel);
VKT_EXPORT void VKT_CALL vktl_cancel_free(vktl_cancel* cancel);

/* Told after every chunk, on the downloading thread: `held` bytes of the
 * recording's `total` are in the target (counted from the recording's
 * start); told `held` 0 once, before the first chunk, when a resume starts
 * over (see vktl_download), and never else. A non-zero return cancels the
 * download there. It must return: leaving it by longjmp skips the
 * library's own end of the download (the target stays open, and the
 * download counts as running for good, so that every later erase is
 * refused with VKTL_IN_USE). A C++ exception thrown through it reaches the
 * caller of vktl_download with the target closed and the download no
 * longer counted as running. */
typedef int (VKT_CALL *vktl_progress_fn)(void* context, uint64_t held, uint64_t total);

/* Downloads recording `number` (1 for the first) on the caller's thread,
 * from byte `offset` of the recording on, and returns when it has ended.
 * `progress` and `cancel` may be null. *held (may be null) receives the
 * bytes of the recording that the target holds at the end, counted from
 * the recording's start: pass it as the next `offset` to resume.
 *
 * vktl_download writes the file `path`: made when missing; an existing file
 * keeps its first `offset` bytes (VKTL_BAD_ARGUMENT when it has fewer), and
 * whatever followed them is replaced. vktl_download_fd writes to a file the
 * caller opened for writing (a POSIX file descriptor, or a Windows file
 * HANDLE cast to intptr_t), from its current position on, and leaves it
 * open; no one can swap another file in for it between the caller's open
 * and the library's writes.
 *
 * A resume (`offset` > 0) is never spliced onto bytes of another recording
 * (another logger's recording of the same name and size, say): before
 * anything is written, the last min(offset, VKTL_CHUNK_BYTES) bytes the
 * target keeps before the offset are read back and compared with the same
 * bytes read from the logger. When they differ, the part is discarded (the
 * file cut where the recording's first byte lies), the download starts
 * over from byte 0, the progress function is told `held` 0, and a download
 * that then gets every byte returns VKTL_RESTARTED instead of VKTL_OK;
 * every other end returns its own status, with *held counted from 0 and
 * vktl_last_error saying "the part did not match the recording; downloaded
 * from the start" ahead of its details. So the target must be readable:
 * vktl_download opens its file for reading and writing (VKTL_BAD_ARGUMENT
 * with an offset when it can only be written), and vktl_download_fd takes
 * an offset only with a regular file open for reading and writing (O_RDWR,
 * GENERIC_READ | GENERIC_WRITE) whose position (its end, for O_APPEND) has
 * the recording's first `offset` bytes right before it; a pipe, a socket, a
 * device or a write-only descriptor with an offset is refused with
 * VKTL_BAD_ARGUMENT, nothing written.
 *
 * Results: VKTL_OK (every byte written, and the logger still lists the
 * recording as it did at the start), VKTL_RESTARTED (the same, after a
 * start over), VKTL_CANCELLED, VKTL_TARGET_FULL,
 * VKTL_WRITE_FAILED (each with the bytes written so far; after a full or
 * failed write a file descriptor's file may hold part of one more chunk
 * beyond *held; a pipe or socket whose reader has gone fails the write,
 * without SIGPIPE), VKTL_NO_ROOM (the target, a regular file, lies on a
 * file system with less free space than the rest of the recording; nothing
 * written; pipes, sockets and devices are not judged so), VKTL_GONE,
 * VKTL_READ_FAILED, VKTL_CHANGED (the recording was erased or replaced
 * meanwhile: the bytes are not all of one recording), VKTL_NO_RECORDING,
 * VKTL_BAD_ARGUMENT, VKTL_NOT_FOUND, VKTL_BUSY, VKTL_NO_VOLUME. */
VKT_EXPORT vktl_status VKT_CALL vktl_download(vktl_logger* logger, int number, const char* path, uint64_t offset,
                                              vktl_progress_fn progress, void* context, vktl_cancel* cancel,
                                              uint64_t* held);
VKT_EXPORT vktl_status VKT_CALL vktl_download_fd(vktl_logger* logger, int number, intptr_t fd, uint64_t offset,
                                                 vktl_progress_fn progress, void* context, vktl_cancel* cancel,
                                                 uint64_t* held);

#ifdef __cplusplus
}
#endif

#endif /* VKTL_H */
