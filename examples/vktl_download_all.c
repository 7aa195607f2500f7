/* Downloads every recording of every attached logger into the current
 * folder, as LOGGER-NAME_RECORDING-NAME, going on where a file ends when a
 * logger was pulled out in the middle and is plugged in again within a
 * minute. Two recordings that a logger stores under one name (the library
 * shows a byte outside printable ASCII as '_', and a directory may hold one
 * entry twice) never go into one file: the later one is named
 * LOGGER-NAME_STEM-2.EXT (-3, ...), and the program says so.
 *
 *   cc vktl_download_all.c -o vktl_download_all $(pkg-config --cflags --libs vkt-api)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vktl.h>

/* The files this run has written into. */
#define MOST_FILES 1024
#define TARGET_SIZE (VKTL_NAME_SIZE + 32)
static char written[MOST_FILES][TARGET_SIZE];
static size_t writtenCount;

static int Written(const char* target) {
    for (size_t i = 0; i < writtenCount; ++i)
        if (strcmp(written[i], target) == 0) return 1;
    return 0;
}

/* The file for the recording stored as `stored` on the logger `name`: the
 * first of NAME_STORED, NAME_STEM-2.EXT, ... that this run has not written;
 * 0 when this run has no room to remember another. */
static int ChooseTarget(const char* name, const char* stored, char* target) {
    const char* dot = strrchr(stored, '.');
    int stem = dot != NULL && dot != stored ? (int)(dot - stored) : (int)strlen(stored);
    snprintf(target, TARGET_SIZE, "%s_%s", name, stored);
    for (int n = 2; Written(target); ++n)
        snprintf(target, TARGET_SIZE, "%s_%.*s-%d%s", name, stem, stored, n, stored + stem);
    if (writtenCount == MOST_FILES) return 0;
    strcpy(written[writtenCount++], target);
    return 1;
}

static int DownloadAll(const char* name) {
    vktl_logger* logger;
    vktl_status s = vktl_open(name, &logger);
    if (s != VKTL_OK) {
        fprintf(stderr, "%s: %s\n", name, vktl_strerror(s));
        return 1;
    }
    vktl_recording recordings[64];
    size_t count = 0;
    int failed = 0;
    s = vktl_recordings(logger, recordings, 64, &count, NULL);
    if (s != VKTL_OK) {
        fprintf(stderr, "%s: %s\n", name, vktl_strerror(s));
        failed = 1;
    }
    for (size_t i = 0; s == VKTL_OK && i < count && i < 64; ++i) {
        char target[TARGET_SIZE];
        if (!ChooseTarget(name, recordings[i].name, target)) {
            fprintf(stderr, "%s: recording %d: too many files in one run\n", name, recordings[i].number);
            failed = 1;
            continue;
        }
        if (strcmp(target + strlen(name) + 1, recordings[i].name) != 0)
            fprintf(stderr, "%s: recording %d is stored as %s, as an earlier one is: into %s\n", name,
                    recordings[i].number, recordings[i].name, target);
        uint64_t held = 0;
        vktl_status d;
        for (int tries = 0;; ++tries) {
            d = vktl_download(logger, recordings[i].number, target, held, NULL, NULL, NULL, &held);
            if ((d != VKTL_GONE && d != VKTL_NOT_FOUND) || tries == 60) break;
            sleep(1); /* not there: the next try finds it once it is back */
        }
        printf("%s: %s, %llu bytes\n", target, vktl_strerror(d), (unsigned long long)held);
        /* VKTL_RESTARTED: the file held another recording's bytes (another
         * logger's of the same name); they were replaced from the start. */
        if (d != VKTL_OK && d != VKTL_RESTARTED) failed = 1;
    }
    vktl_close(logger);
    return failed;
}

int main(void) {
    vktl_device_info devices[16];
    int n = vktl_list_devices(devices, 16);
    int failed = n == 0;
    if (n == 0) fprintf(stderr, "no logger attached\n");
    for (int i = 0; i < n && i < 16; ++i) failed |= DownloadAll(devices[i].name);
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
