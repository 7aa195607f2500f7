/*
 * VKT_API - access to the USB data logger.
 *
 * Every function runs synchronously on the caller's thread and returns its
 * outcome as a status code: 0 done, 1 failed, unless the function says
 * otherwise. Outputs go through pointers that the caller supplies; the library
 * never allocates memory that the caller has to free.
 *
 * All outcomes are written to the diagnostic log "VKT_API.log" in the
 * caller's current directory while logging is switched on (VKT_LogDLL).
 */
#ifndef VKT_API_H
#define VKT_API_H

#ifdef _WIN32
#  define VKT_CALL __cdecl
#  ifdef VKT_API_BUILDING
#    define VKT_EXPORT __declspec(dllexport)
#  else
#    define VKT_EXPORT __declspec(dllimport)
#  endif
#else
#  define VKT_CALL
#  define VKT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the recording list: four zero-terminated texts of 12 bytes each
 * and 12 bytes the library leaves alone. 60 bytes, no padding. */
typedef struct FileInfoRow {
    char name[12]; /* eight name and three extension characters, no dot */
    char date[12]; /* "DD.MM.YYYY" */
    char time[12]; /* "hh:mm:ss" */
    char size[12]; /* total size in bytes, decimal */
    char reserved[12];
} FileInfoRow;

#ifdef __cplusplus
static_assert(sizeof(FileInfoRow) == 60, "FileInfoRow is 60 bytes");
#else
_Static_assert(sizeof(FileInfoRow) == 60, "FileInfoRow is 60 bytes");
#endif

/* ---- Library frame and diagnostic log ---------------------------------- */

/* Writes one log line: time stamp, then `format` expanded by the printf rules.
 * Does nothing while logging is off or when `format` is null. */
VKT_EXPORT void VKT_CALL TTT_LogPrintf(const char* format, ...);

/* Writes one log line with `text` as it stands (no % expansion).
 * Does nothing while logging is off or when `text` is null. */
VKT_EXPORT void VKT_CALL TTT_LogPuts(const char* text);

/* Switches the diagnostic log on (any non-zero value) or off (0).
 * Returns `on` unchanged. */
VKT_EXPORT int VKT_CALL VKT_LogDLL(int on);

/* Writes the version "1.15" (at least 5 bytes) and the date "11.09.2009"
 * (at least 11 bytes) into the caller's buffers. Returns 0; 1 when either
 * pointer is null, and then writes neither buffer. */
VKT_EXPORT int VKT_CALL VKT_GetDLLInfo(char* version, char* date);

/* Stores 1 in *plugged when a logger can be opened (or is there but took no
 * connection throughout the device's wait limit, busy with other openers),
 * 0 when not. Returns 0; returns 1 without touching the device when
 * `plugged` is null. */
VKT_EXPORT int VKT_CALL VKT_IsDatenloggerPluged(char* plugged);

/* ---- Recording control -------------------------------------------------- */

/* Start, stop and trigger a recording. 0 when a logger was reached (the
 * command was sent, or a start/stop was refused by the record-state model);
 * 1 when no logger could be opened. */
VKT_EXPORT int VKT_CALL VKT_RecordStart(void);
VKT_EXPORT int VKT_CALL VKT_RecordStop(void);
VKT_EXPORT int VKT_CALL VKT_RecordTrigger(void);

/* ---- Status queries ----------------------------------------------------- */

/* Stores the logger's USB address in *usbAdr and returns 0; returns 1 and
 * leaves *usbAdr alone on failure. Waits 1 s for the logger's reply, holding
 * the logger from the question to the read of its reply: questions of other
 * threads and programs wait their turn.
 * Returns 1 without touching the device when `usbAdr` is null. */
VKT_EXPORT int VKT_CALL VKT_RecordGetUSBAdr(unsigned char* usbAdr);

/* Record state (0 Stopped, 1 Recording, 2 Waiting for Stop, 3 Waiting for
 * Record), trigger count and record number. 0 with all three written, 1 on
 * failure. The record state is the library's own model of this process, not
 * the logger's. A failure before the logger's reply block was read writes
 * nothing; a reply block without an acknowledged status reply writes
 * *recordState and the number of reply records into *recordNr. Takes at least
 * 1.3 s (fixed waits for the logger's replies, each with the logger held as
 * by VKT_RecordGetUSBAdr). Returns 1 without touching
 * the device when any pointer is null. */
VKT_EXPORT int VKT_CALL VKT_RecordGetStatus(unsigned char* recordState,
                                            unsigned short* triggerCount,
                                            unsigned short* recordNr);

/* ---- Delete all recordings ---------------------------------------------- */

/* Tells the logger to erase all recordings and starts a thread that asks it,
 * 2 s later and then once a second (181 times at most, about 182 s), whether
 * it is still busy. 0 when the command was sent and the thread started; 1
 * when no logger answers or a download of this process is running (nothing
 * sent, the flag below unchanged), or the thread could not be started (the
 * command went out, the flag is 1). A call
 * while an earlier erasure is still watched sends the command again and
 * starts a second thread. */
VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles(void);

/* 0 before any erasure; 1 from a successful VKT_DeleteAllFiles until a poll
 * finds the logger done, then 0. Stays 1 when the logger still reported busy
 * at the last poll, until the next VKT_DeleteAllFiles. Touches no device and
 * writes no log. */
VKT_EXPORT int VKT_CALL VKT_DeleteAllFiles_IsWorking(void);

/* ---- Recording list ----------------------------------------------------- */

/* Stores the number of recordings in *count. 0 on success, also when the
 * directory could not be read (then *count is -4) or the volume is all zero
 * (*count 0); 1 when no logger answers, it reports no logical units or its
 * directory cannot be located (*count 0). Returns 1 without touching the
 * device when `count` is null. */
VKT_EXPORT int VKT_CALL VKT_GetNumberOfRecords(int* count);

/* Fills `count` rows of the caller's array of FileInfoRow (60 bytes each),
 * row r for recording r (shown as number r + 1, the index the download
 * functions take). A row beyond the recordings gets "?" in its four texts;
 * the row right after the last recording shows the entry that ended the
 * directory. A size of 12 or more digits runs on into `reserved`.
 * 0 on success, also when the volume is all zero (no row written); 1 when no
 * logger answers, it reports no logical units or its directory cannot be
 * located (no row written). Returns 1 without touching the device when `rows`
 * is null and `count` is not 0. */
VKT_EXPORT int VKT_CALL VKT_GetFileInfo(void* rows, unsigned int count);

/* ---- Download ----------------------------------------------------------- */

/* The codes of the download functions that are neither 0 nor 1. */
#define VKT_DOWNLOAD_NO_ROOM 3          /* VKT_DownloadStart: too little free space */
#define VKT_PROGRESS_IDLE (-1)          /* VKT_DownloadGetProgress: no percentage to show */
#define VKT_PROGRESS_OUT_OF_SPACE (-10) /* VKT_DownloadGetProgress: the file system ran full */

/* Seeing a download's end. VKT_PROGRESS_IDLE reads both before the first
 * chunk has been copied and after the end, so it never means "done" alone.
 * The library's own programs (vkt, the Python module) follow this rule:
 *  1. Download into a new file of your own in the target's folder, which
 *     nothing else writes (created exclusively under a unique name), holding
 *     a marker: 1 byte, or 2 when the recording is 1 byte long. A start that
 *     returns 0 and has started the worker has emptied the file by then; a
 *     file still at the marker's length means nothing was started (no logger,
 *     an all-zero volume, or another download of this process running).
 *  2. While it runs: VKT_PROGRESS_OUT_OF_SPACE is a download that ran the
 *     file system full. VKT_PROGRESS_IDLE with that file exactly the size
 *     VKT_GetFileInfo lists is a complete download. VKT_PROGRESS_IDLE again
 *     after a percentage, or the worker thread gone (it is a thread of the
 *     calling process), is a download that stopped short.
 *  3. Only a complete file is renamed onto the target; on every other end
 *     the new file is removed and the target stays as it was.
 *  4. A cancel (VKT_DownloadCancel) is over when the worker has ended. The
 *     library waits for the logger without a time-out; a caller that gives
 *     up waiting after a cancel reports that the logger stopped answering. */

/* Starts downloading recording `index` (counted from 1, the number the
 * recording list shows) into the file `path` on a worker thread, which reads
 * the recording in chunks of 56,320 bytes and appends them to the file (created,
 * or truncated when it exists). A complete download leaves exactly the
 * recording's bytes in the file; a cancelled or failed one the chunks copied
 * before. Indexes 0, -1 and -2 name the three entries before the recordings
 * and count + 1 the entry that ends the directory; they are copied alike.
 * Only one download runs at a time.
 * Returns 0 when the worker was started; 0 also, without starting anything,
 * when a download is running (it is asked to stop, as by VKT_DownloadCancel:
 * start again once it has ended), when no logger answers and when the
 * logger's volume is all zero (no file is created then), and when the worker
 * cannot be created (the empty file stays).
 * Returns 1 when the logger reports no logical units, its directory cannot be
 * located, `path` cannot be opened for writing at once (a FIFO without a
 * reader is not waited for), or `index` names no entry of the directory (the
 * file just created is removed again, an existing one kept as it was).
 * Returns 3 (VKT_DOWNLOAD_NO_ROOM) when the file system that really holds
 * `path` (for a symbolic link, the file it names) has fewer free bytes than
 * the recording, counting as free what emptying an existing file gives back
 * (its allocated blocks); a file just created is removed again, an existing
 * one kept as it was. */
VKT_EXPORT int VKT_CALL VKT_DownloadStart(int index, const char* path);

/* As VKT_DownloadStart into the fixed target file "VKT.QZx" of the folder
 * "C:\QuendixDownload" (Windows) or "QuendixDownload" in the user's home
 * directory, $HOME or else the password database's (elsewhere); the folder
 * is created when missing. Returns what VKT_DownloadStart returns; 1 also
 * when no home directory is known or the path would be longer than 259
 * characters. */
VKT_EXPORT int VKT_CALL VKT_DownloadStart2(int index);

/* Asks a running download to stop after the chunk it is copying and clears an
 * out-of-space code (-10); when no download runs it changes nothing. Returns 0
 * at once, without waiting for the worker. */
VKT_EXPORT int VKT_CALL VKT_DownloadCancel(void);

/* -10: the last download stopped because its file system ran out of space;
 * this code wins over all others and stays until the next download starts or
 * a running one is cancelled. -1: no download is running, or the running one
 * has not copied its first chunk yet (so a recording of one chunk never shows
 * anything else). 0 to 100: percent done after the most recent chunk, the
 * last chunk excepted (the download then ends and the progress is -1). */
VKT_EXPORT int VKT_CALL VKT_DownloadGetProgress(void);

#ifdef __cplusplus
}
#endif

#endif /* VKT_API_H */
