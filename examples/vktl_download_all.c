/* Downloads every recording of every attached logger into the current
 * folder, as LOGGER-NAME_RECORDING-NAME, going on where a file ends when a
 * logger was pulled out in the middle and is plugged in again within a
 * minute.
 *
 *   cc vktl_download_all.c -o vktl_download_all $(pkg-config --cflags --libs vkt-api)
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vktl.h>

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
        char target[128];
        snprintf(target, sizeof target, "%s_%s", name, recordings[i].name);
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
