// Loggers on the USB bus, reached from user space through libusb (usbfs on
// Linux).
//
// Which devices are loggers: only those whose vendor:product pair is listed
// are ever opened, detached from their kernel driver or sent anything. The
// list is VKT_USB_DEVICES (comma-separated "vvvv:pppp", hexadecimal) when
// that is set, else the first of $XDG_CONFIG_HOME/vkt-api/usb-devices
// (~/.config when unset), the system's file and /etc/vkt-api/usb-devices
// that exists (one pair a line, "#" starts a comment). The system's file is
// <sysconfdir>/vkt-api/usb-devices of the build (VKT_USB_DEVICES_FILE; for
// the /usr prefix it is /etc's), which vkt usb-setup keeps. A listed device
// without a Mass Storage / SCSI / Bulk-Only interface (class 0x08, subclass
// 0x06, protocol 0x50) is passed over. The report (plugged --verbose) also
// names each mass-storage device that is not listed, from what the system
// keeps of it (descriptors, sysfs): it is not opened for that. The loggers
// found are numbered from 0 in bus and port order: "\\.\Ezusb-N" is the
// N-th. Each is also named by its place on the bus, "\\.\usb-1-2.3" (bus 1,
// port 2, then port 3 of the hub there), which stays while it stays plugged
// in there.
//
// The device object: pipes are the endpoints of that interface in
// descriptor order (pipe 0 bulk out, pipe 1 bulk in, pipe 2 the third if
// there is one). 0x22204E is one bulk transfer on the pipe's endpoint, a
// short one counts as done: libusb's asynchronous transfer, collected on the
// library's libusb context until it completes, its deadline passes or its
// cancel is set; on the last two it is cancelled (usbfs discards the URB)
// and collected once libusb has completed it, with the bytes moved before
// the cancel took hold. Without a deadline (DeviceControl) it waits for the
// device. 0x222035 clears the endpoint's halt (usbfs's clear-halt, bounded
// by the kernel's 5 s for a control request, not by the deadline). A stall
// is kStalled (DeviceControl: kFailed); once the device has gone every call
// gives kDeviceGone.
//
// Sharing: usbfs lets one open file claim an interface at a time, so the
// interface is claimed only while a command runs (AcquireDevice ..
// ReleaseDevice, under the device's cross-process lock), and by a call made
// outside such a bracket for that call alone. When the kernel's
// mass-storage driver holds the interface, the first claim detaches it; it
// is given back once, when the library is unloaded (or the process ends),
// not after each command: a desktop would otherwise mount and unmount the
// logger's volume every time.
#include "platform/devices/device_backend.h"
#include "platform/diagnostic_log.h"
#include "device_link/device_link_protocol.h"

#include <libusb.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace vkt::platform::devices {

namespace {

constexpr int kMaxPipes = 3;

// The library's own libusb context, made on first use and never destroyed:
// detached library threads may still be in a transfer while the process
// ends. Null when libusb cannot start (no usbfs).
libusb_context* Context() {
    static libusb_context* context = [] {
        libusb_context* made = nullptr;
        return libusb_init(&made) == 0 ? made : nullptr;
    }();
    return context;
}

struct Pair {
    std::uint16_t vendor;
    std::uint16_t product;
};

// Four hexadecimal digits at most, with or without "0x".
bool ParseHex16(std::string text, std::uint16_t* value) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
    if (text.empty() || text.size() > 4) return false;
    unsigned v = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        v = v * 16 + static_cast<unsigned>(digit);
    }
    *value = static_cast<std::uint16_t>(v);
    return true;
}

std::string Trim(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// Adds "vvvv:pppp" to *pairs; anything else is named in *problems, so that a
// mistyped entry does not pass over a logger without a word.
void AddPair(const std::string& text, const std::string& source, std::vector<Pair>* pairs, std::string* problems) {
    const std::size_t colon = text.find(':');
    Pair pair{};
    if (colon == std::string::npos || !ParseHex16(Trim(text.substr(0, colon)), &pair.vendor) ||
        !ParseHex16(Trim(text.substr(colon + 1)), &pair.product)) {
        const std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
        *problems += "usb: ignored \"" + shown + "\" in " + source + ": not a vendor:product pair (vvvv:pppp)\n";
        return;
    }
    pairs->push_back(pair);
}

// A pairs file holds a few lines: more than this is not one.
constexpr std::size_t kPairsFileLimit = 64 * 1024;

// Reads the pairs file `file`: false when there is none. Only a regular file
// is read, opened without waiting (a FIFO in its place holds nobody) and only
// up to kPairsFileLimit; anything else is named in *problems.
bool ReadPairsFile(const std::string& file, std::string* text, std::string* problems) {
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        *problems += "usb: cannot read " + file + ": " + std::strerror(errno) + "\n";
        return true;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *problems += "usb: " + file + " is not a regular file: not read\n";
    } else if (static_cast<std::uint64_t>(st.st_size) > kPairsFileLimit) {
        *problems += "usb: " + file + " is larger than " + std::to_string(kPairsFileLimit / 1024) + " KiB: not read\n";
    } else {
        char buffer[4096];
        ssize_t n;
        while (text->size() <= kPairsFileLimit && ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0) text->append(buffer, static_cast<std::size_t>(n));
        if (text->size() > kPairsFileLimit) text->clear();
        // A byte order mark, as some editors write at the start.
        if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) text->erase(0, 3);
    }
    close(fd);
    return true;
}

std::string ConfigFile() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return std::string(config) + "/vkt-api/usb-devices";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/vkt-api/usb-devices";
    return "";
}

#ifndef VKT_USB_DEVICES_FILE
#define VKT_USB_DEVICES_FILE "/etc/vkt-api/usb-devices"
#endif
constexpr char kSystemConfigFile[] = VKT_USB_DEVICES_FILE;
constexpr char kEtcConfigFile[] = "/etc/vkt-api/usb-devices";

// Where the pairs are looked for after VKT_USB_DEVICES, in this order.
std::vector<std::string> PairsFiles() {
    std::vector<std::string> files{ConfigFile(), kSystemConfigFile};
    if (files.back() != kEtcConfigFile) files.push_back(kEtcConfigFile);
    return files;
}

// The pairs as the list holds them, and what was passed over there.
std::vector<Pair> ListedPairsAsWritten(std::string* source, std::string* problems) {
    std::vector<Pair> pairs;
    if (const char* listed = std::getenv("VKT_USB_DEVICES"); listed != nullptr) {
        *source = "VKT_USB_DEVICES";
        std::string text(listed);
        for (std::size_t start = 0; start <= text.size();) {
            std::size_t end = text.find(',', start);
            if (end == std::string::npos) end = text.size();
            const std::string item = Trim(text.substr(start, end - start));
            if (!item.empty()) AddPair(item, *source, &pairs, problems);
            start = end + 1;
        }
        return pairs;
    }
    for (const std::string& file : PairsFiles()) {
        std::string text;
        if (file.empty() || !ReadPairsFile(file, &text, problems)) continue;
        *source = file;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            const std::string item = Trim(line.substr(0, line.find('#')));
            if (!item.empty()) AddPair(item, file, &pairs, problems);
            start = end + 1;
        }
        return pairs;
    }
    *source = "";
    return pairs;
}

// Logs what was passed over in the list, each time it is not what was
// logged last (the list is read at every open).
void LogProblems(const std::string& problems) {
    static std::mutex lock;
    static std::string logged;
    std::lock_guard<std::mutex> guard(lock);
    if (problems == logged) return;
    logged = problems;
    for (std::size_t start = 0; start < problems.size();) {
        const std::size_t end = problems.find('\n', start);
        LogPrintf("Error  OpenDevice: %s\n", problems.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// The listed pairs and, in *source, where they came from, and in *problems
// what was passed over there (for the report and the log).
std::vector<Pair> ListedPairs(std::string* source, std::string* problems) {
    std::vector<Pair> pairs = ListedPairsAsWritten(source, problems);
    LogProblems(*problems);
    return pairs;
}

std::string PairText(std::uint16_t vendor, std::uint16_t product) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

std::string NodeOf(libusb_device* device) {
    char node[40];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                  libusb_get_device_address(device));
    return node;
}

// "1-2.3": the bus and the ports from the root, which stay while the device
// stays plugged in (its address changes at every plug).
std::string PlaceOf(libusb_device* device) {
    std::uint8_t ports[8];
    const int count = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string place = std::to_string(libusb_get_bus_number(device));
    for (int i = 0; i < count; ++i) place += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return place;
}

struct Logger {
    libusb_device* device = nullptr;  // referenced
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;
    int interface = -1;
    std::uint8_t endpoints[kMaxPipes] = {};
    int endpointCount = 0;
};

// The Bulk-Only mass-storage interface of the active configuration and its
// endpoints. False when there is none. Reads the descriptors the system
// keeps; nothing is sent to the device.
bool FindInterface(libusb_device* device, Logger* logger) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return false;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        if (config->interface[i].num_altsetting < 1) continue;
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
        if (alt.bInterfaceClass != 0x08 || alt.bInterfaceSubClass != 0x06 || alt.bInterfaceProtocol != 0x50) continue;
        if (alt.bNumEndpoints < 2) continue;
        logger->interface = alt.bInterfaceNumber;
        logger->endpointCount = std::min<int>(alt.bNumEndpoints, kMaxPipes);
        for (int e = 0; e < logger->endpointCount; ++e) logger->endpoints[e] = alt.endpoint[e].bEndpointAddress;
        found = true;
    }
    libusb_free_config_descriptor(config);
    return found;
}

// Whether the device has a mass-storage interface (class 0x08) of any kind
// in its active configuration, from the descriptors the system keeps.
bool MassStorage(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return false;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i)
        for (int a = 0; a < config->interface[i].num_altsetting && !found; ++a)
            found = config->interface[i].altsetting[a].bInterfaceClass == 0x08;
    libusb_free_config_descriptor(config);
    return found;
}

// The product string the kernel read from the device at its plug-in
// (sysfs), printable ASCII only; "" when there is none.
std::string ProductOf(libusb_device* device) {
    const std::string file = "/sys/bus/usb/devices/" + PlaceOf(device) + "/product";
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    char buffer[128];
    ssize_t n;
    do n = read(fd, buffer, sizeof buffer); while (n < 0 && errno == EINTR);
    close(fd);
    std::string product;
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (c == '\n') break;
        product += c >= 0x20 && c < 0x7f && c != '"' ? c : '_';
    }
    return Trim(product);
}

// The report's line for a mass-storage device passed over as not listed.
std::string Unlisted(libusb_device* device, const libusb_device_descriptor& descriptor) {
    const std::string pair = PairText(descriptor.idVendor, descriptor.idProduct);
    const std::string product = ProductOf(device);
    return "usb: " + PlaceOf(device) + " (" + pair + (product.empty() ? "" : " \"" + product + "\"") + ", " +
           NodeOf(device) + ") passed over: mass storage, not listed; if it is the logger, add it with: "
           "sudo vkt usb-setup add " + pair + ", or VKT_USB_DEVICES=" + pair + "\n";
}

void Unreference(std::vector<Logger>* loggers) {
    for (Logger& logger : *loggers) libusb_unref_device(logger.device);
    loggers->clear();
}

// The attached loggers in bus and port order; *report (if given) receives a
// line for each listed device passed over and for what was listed.
std::vector<Logger> AttachedLoggers(std::string* report) {
    std::vector<Logger> loggers;
    std::string source, problems;
    const std::vector<Pair> pairs = ListedPairs(&source, &problems);
    if (report) {
        *report += problems;
        if (source.empty()) {
            std::string files;
            for (const std::string& file : PairsFiles())
                if (!file.empty()) files += ", no " + file;
            *report += "usb: no vendor:product pairs listed (VKT_USB_DEVICES unset" + files + ")\n";
        } else {
            std::string listed;
            for (const Pair& pair : pairs) listed += (listed.empty() ? "" : ",") + PairText(pair.vendor, pair.product);
            *report += "usb: listed " + (listed.empty() ? std::string("nothing") : listed) + " (from " + source + ")\n";
        }
    }
    // Nothing listed: libusb is not even started, unless for the report.
    if (pairs.empty() && report == nullptr) return loggers;
    libusb_context* context = Context();
    if (context == nullptr) {
        if (report) *report += "usb: libusb cannot start (no usbfs?)\n";
        return loggers;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        const bool listed = std::any_of(pairs.begin(), pairs.end(), [&](const Pair& pair) {
            return pair.vendor == descriptor.idVendor && pair.product == descriptor.idProduct;
        });
        if (!listed) {
            if (report && MassStorage(list[i])) *report += Unlisted(list[i], descriptor);
            continue;
        }
        Logger logger;
        if (!FindInterface(list[i], &logger)) {
            if (report)
                *report += "usb: " + NodeOf(list[i]) + " (" + PairText(descriptor.idVendor, descriptor.idProduct) +
                           ") passed over: no Bulk-Only mass-storage interface\n";
            continue;
        }
        logger.device = libusb_ref_device(list[i]);
        logger.bus = libusb_get_bus_number(list[i]);
        std::uint8_t ports[8];
        const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
        if (depth > 0) logger.ports.assign(ports, ports + depth);
        loggers.push_back(std::move(logger));
    }
    if (count >= 0) libusb_free_device_list(list, 1);  // also the empty list
    std::sort(loggers.begin(), loggers.end(), [](const Logger& a, const Logger& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.ports < b.ports;
    });
    return loggers;
}

constexpr char kPlacePrefix[] = "usb-";
constexpr char kStem[] = "Ezusb-";

// Which of `loggers` the device object `path` names: "\\.\Ezusb-N" the N-th,
// "\\.\usb-PLACE" the one at PLACE. -1 when none does.
int IndexOf(const char* path, const std::vector<Logger>& loggers) {
    const char* name = DeviceObjectName(path);
    if (name == nullptr) return -1;
    if (std::strncmp(name, kPlacePrefix, sizeof kPlacePrefix - 1) == 0) {
        for (std::size_t i = 0; i < loggers.size(); ++i)
            if (PlaceOf(loggers[i].device) == name + sizeof kPlacePrefix - 1) return static_cast<int>(i);
        return -1;
    }
    if (std::strncmp(name, kStem, sizeof kStem - 1) != 0) return -1;
    const char* digits = name + sizeof kStem - 1;
    if (*digits == '\0' || std::strlen(digits) > 3) return -1;
    int n = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
    }
    return static_cast<std::size_t>(n) < loggers.size() ? n : -1;
}

// Whether `path` is of a form this backend serves, whether or not a logger
// is there now (the pairs list is not read for another form).
bool UsbName(const char* path) {
    const char* name = DeviceObjectName(path);
    return name != nullptr && (std::strncmp(name, kStem, sizeof kStem - 1) == 0 ||
                               std::strncmp(name, kPlacePrefix, sizeof kPlacePrefix - 1) == 0);
}

// ---- The kernel drivers this process detached --------------------------------

struct Detached {
    libusb_device* device;  // referenced
    int interface;
};

std::mutex& DetachedLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::vector<Detached>& DetachedList() {
    static auto* list = new std::vector<Detached>;
    return *list;
}

void NoteDetached(libusb_device* device, int interface) {
    std::lock_guard<std::mutex> guard(DetachedLock());
    for (const Detached& d : DetachedList())
        if (d.device == device && d.interface == interface) return;
    DetachedList().push_back(Detached{libusb_ref_device(device), interface});
}

// Gives the interfaces back to their kernel driver when the library is
// unloaded or the process ends.
struct KernelDriverReturn {
    ~KernelDriverReturn() { GiveBackKernelDrivers(); }
} kernelDriverReturn;

// ---- Device objects ------------------------------------------------------------

struct UsbDevice {
    libusb_device_handle* handle = nullptr;
    libusb_device* device = nullptr;
    int interface = -1;
    std::uint8_t endpoints[kMaxPipes] = {};
    int endpointCount = 0;
    std::string node;
    std::mutex lock;   // guards claimed, depth and transfers
    bool claimed = false;
    int depth = 0;      // nested AcquireDevice brackets
    int transfers = 0;  // submitted and not yet collected
    std::atomic<bool> gone{false};
};

// Claims the interface, detaching the kernel's driver the first time it
// holds it. Caller holds device->lock.
bool Claim(UsbDevice* device) {
    if (device->claimed) return true;
    int result = libusb_claim_interface(device->handle, device->interface);
    if (result == LIBUSB_ERROR_BUSY && libusb_kernel_driver_active(device->handle, device->interface) == 1 &&
        libusb_detach_kernel_driver(device->handle, device->interface) == 0) {
        NoteDetached(device->device, device->interface);
        LogPrintf("Status DeviceChannel: %s: kernel driver detached.\n", device->node.c_str());
        result = libusb_claim_interface(device->handle, device->interface);
    }
    if (result == LIBUSB_ERROR_NO_DEVICE) device->gone.store(true);
    device->claimed = result == 0;
    return device->claimed;
}

void Unclaim(UsbDevice* device) {
    if (!device->claimed) return;
    libusb_release_interface(device->handle, device->interface);
    device->claimed = false;
}

void* UsbOpen(const char* path, OpenFailure* failure, std::string* where, std::chrono::steady_clock::time_point) {
    *failure = OpenFailure::kNotThere;
    if (!UsbName(path)) return nullptr;
    std::vector<Logger> loggers = AttachedLoggers(nullptr);
    const int number = IndexOf(path, loggers);
    if (number < 0) {
        Unreference(&loggers);
        return nullptr;
    }
    const Logger& logger = loggers[static_cast<std::size_t>(number)];
    *where = NodeOf(logger.device);
    libusb_device_handle* handle = nullptr;
    const int result = libusb_open(logger.device, &handle);
    if (result != 0) {
        if (result == LIBUSB_ERROR_ACCESS) {
            *failure = OpenFailure::kPermissionDenied;
            LogPrintf("Error  DeviceChannel: %s: permission denied.\n", where->c_str());
        } else if (result != LIBUSB_ERROR_NO_DEVICE) {
            *failure = OpenFailure::kFailed;
        }
        Unreference(&loggers);
        return nullptr;
    }
    auto* device = new (std::nothrow) UsbDevice;
    if (device == nullptr) {
        libusb_close(handle);
        Unreference(&loggers);
        return nullptr;
    }
    device->handle = handle;
    device->device = libusb_ref_device(logger.device);
    device->interface = logger.interface;
    std::memcpy(device->endpoints, logger.endpoints, sizeof device->endpoints);
    device->endpointCount = logger.endpointCount;
    device->node = *where;
    Unreference(&loggers);
    return device;
}

// Tells a failed transfer on a device that is still there (kFailed) from
// one on a device that has gone.
TransferStatus Failure(UsbDevice* device, int result) {
    if (result == LIBUSB_ERROR_PIPE) return TransferStatus::kStalled;
    int configuration = 0;
    if (result == LIBUSB_ERROR_NO_DEVICE ||
        libusb_get_configuration(device->handle, &configuration) == LIBUSB_ERROR_NO_DEVICE) {
        device->gone.store(true);
        return TransferStatus::kDeviceGone;
    }
    return TransferStatus::kFailed;
}

// Claims the interface for one more transfer in flight. Caller holds
// device->lock.
bool ClaimForTransfer(UsbDevice* device) {
    if (!Claim(device)) return false;
    ++device->transfers;
    return true;
}

// The transfer that ClaimForTransfer counted has ended: outside a bracket,
// the last one lets the interface go.
void EndTransfer(UsbDevice* device) {
    std::lock_guard<std::mutex> guard(device->lock);
    if (device->transfers > 0) --device->transfers;
    if (device->depth == 0 && device->transfers == 0) Unclaim(device);
}

// Why a transfer was cancelled on the host's side; the first reason wins.
enum Reason : int { kNotCancelled, kByCancel, kByDeadline, kByEventFailure };

// One transfer from submit to collect. A bulk transfer is libusb's
// asynchronous transfer on the caller's buffer, without a libusb time-out
// (collect keeps the deadline). A pipe reset is usbfs's clear-halt, which
// is synchronous: it is made when collected, bounded by the kernel's own
// limit for a control request (5 s), not by the deadline.
struct UsbTransfer {
    UsbDevice* device = nullptr;
    std::uint32_t code = 0;
    unsigned char endpoint = 0;
    libusb_transfer* transfer = nullptr;  // bulk transfers only
    // Set by the completion callback on whichever thread handles libusb's
    // events; libusb reads it too (libusb_handle_events_timeout_completed).
    int completed = 0;
    std::atomic<int> reason{kNotCancelled};
};

void LIBUSB_CALL TransferDone(libusb_transfer* transfer) {
    auto* record = static_cast<UsbTransfer*>(transfer->user_data);
    __atomic_store_n(&record->completed, 1, __ATOMIC_RELEASE);
}

bool Completed(UsbTransfer* record) { return __atomic_load_n(&record->completed, __ATOMIC_ACQUIRE) != 0; }

// Cancels the transfer on the host's side for `reason` unless it was
// already; libusb then completes it as cancelled (or as it ended meanwhile).
void CancelFor(UsbTransfer* record, int reason) {
    int expected = kNotCancelled;
    if (record->reason.compare_exchange_strong(expected, reason)) libusb_cancel_transfer(record->transfer);
}

void* UsbSubmit(void* opaque, std::uint32_t code, const void* in, std::uint32_t inLength, void* buffer,
                std::uint32_t length, TransferResult* failed) {
    auto* device = static_cast<UsbDevice*>(opaque);
    *failed = TransferResult{TransferStatus::kFailed, 0};
    if (device->gone.load()) {
        failed->status = TransferStatus::kDeviceGone;
        return nullptr;
    }
    if (inLength < 4 || in == nullptr || (length > 0 && buffer == nullptr) || length > INT_MAX) return nullptr;
    std::uint32_t pipe;
    std::memcpy(&pipe, in, 4);
    if (pipe >= static_cast<std::uint32_t>(device->endpointCount)) return nullptr;
    if (code != kIoctlBulkTransfer && code != kIoctlResetPipe) return nullptr;

    auto* record = new (std::nothrow) UsbTransfer;
    if (record == nullptr) return nullptr;
    record->device = device;
    record->code = code;
    record->endpoint = device->endpoints[pipe];
    if (code == kIoctlBulkTransfer) {
        record->transfer = libusb_alloc_transfer(0);
        if (record->transfer == nullptr) {
            delete record;
            return nullptr;
        }
        libusb_fill_bulk_transfer(record->transfer, device->handle, record->endpoint,
                                  static_cast<unsigned char*>(buffer), static_cast<int>(length), TransferDone, record,
                                  0);
    }
    {
        std::lock_guard<std::mutex> guard(device->lock);
        if (!ClaimForTransfer(device)) {
            if (device->gone.load()) failed->status = TransferStatus::kDeviceGone;
            if (record->transfer != nullptr) libusb_free_transfer(record->transfer);
            delete record;
            return nullptr;
        }
    }
    if (record->transfer != nullptr) {
        const int result = libusb_submit_transfer(record->transfer);
        if (result != 0) {
            failed->status = Failure(device, result);
            libusb_free_transfer(record->transfer);
            delete record;
            EndTransfer(device);
            return nullptr;
        }
    }
    return record;
}

// The longest single wait for libusb's events: a wake that went astray
// costs no more than this.
constexpr auto kEventSlice = std::chrono::milliseconds(100);

TransferResult CollectBulk(UsbTransfer* record, std::chrono::steady_clock::time_point deadline,
                           TransferCancel* cancel) {
    libusb_context* context = Context();
    bool watching = false;
    if (cancel != nullptr) {
        watching = cancel->Watch([record] { CancelFor(record, kByCancel); });
        if (!watching) CancelFor(record, kByCancel);
    }
    while (!Completed(record)) {
        auto slice = std::chrono::duration_cast<std::chrono::microseconds>(kEventSlice);
        if (record->reason.load() == kNotCancelled) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                CancelFor(record, kByDeadline);
            } else if (deadline - now < slice) {
                slice = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now) +
                        std::chrono::microseconds(1);
            }
        } else {
            // Cancelled: the kernel completes a discarded URB at once. A
            // cancel that did not take (libusb had not started it on
            // usbfs yet, or the discard failed) is asked again; one that did
            // is not sent twice (libusb answers "not found" by itself).
            libusb_cancel_transfer(record->transfer);
        }
        timeval wait{static_cast<time_t>(slice.count() / 1000000), static_cast<suseconds_t>(slice.count() % 1000000)};
        const int result = libusb_handle_events_timeout_completed(context, &wait, &record->completed);
        // As libusb's own synchronous transfers do: events that cannot be
        // handled end the transfer.
        if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED) CancelFor(record, kByEventFailure);
    }
    if (watching) cancel->Unwatch();

    const libusb_transfer* transfer = record->transfer;
    TransferResult outcome{TransferStatus::kFailed,
                           static_cast<std::uint32_t>(std::max(transfer->actual_length, 0))};
    switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            outcome.status = TransferStatus::kDone;
            break;
        case LIBUSB_TRANSFER_TIMED_OUT:
            outcome.status = TransferStatus::kTimedOut;
            break;
        case LIBUSB_TRANSFER_CANCELLED: {
            const int reason = record->reason.load();
            outcome.status = reason == kByCancel     ? TransferStatus::kCancelled
                             : reason == kByDeadline ? TransferStatus::kTimedOut
                                                     : TransferStatus::kFailed;
            break;
        }
        case LIBUSB_TRANSFER_STALL:
            outcome.status = TransferStatus::kStalled;
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            record->device->gone.store(true);
            outcome.status = TransferStatus::kDeviceGone;
            break;
        case LIBUSB_TRANSFER_ERROR:
        case LIBUSB_TRANSFER_OVERFLOW:
        default:
            outcome.status = Failure(record->device, LIBUSB_ERROR_IO);
            break;
    }
    if (outcome.status != TransferStatus::kDone && outcome.status != TransferStatus::kTimedOut &&
        outcome.status != TransferStatus::kCancelled)
        outcome.bytes = 0;
    return outcome;
}

TransferResult UsbCollect(void* opaque, void* transfer, std::chrono::steady_clock::time_point deadline,
                          TransferCancel* cancel) {
    auto* device = static_cast<UsbDevice*>(opaque);
    auto* record = static_cast<UsbTransfer*>(transfer);
    TransferResult outcome;
    if (record->transfer != nullptr) {
        outcome = CollectBulk(record, deadline, cancel);
        libusb_free_transfer(record->transfer);
    } else if (cancel != nullptr && cancel->IsSet()) {
        outcome.status = TransferStatus::kCancelled;
    } else if (std::chrono::steady_clock::now() >= deadline) {
        outcome.status = TransferStatus::kTimedOut;
    } else {
        const int result = libusb_clear_halt(device->handle, record->endpoint);
        outcome.status = result == 0 ? TransferStatus::kDone : Failure(device, result);
    }
    delete record;
    EndTransfer(device);
    return outcome;
}

void UsbClose(void* opaque) {
    auto* device = static_cast<UsbDevice*>(opaque);
    {
        std::lock_guard<std::mutex> guard(device->lock);
        Unclaim(device);
    }
    libusb_close(device->handle);
    libusb_unref_device(device->device);
    delete device;
}

void UsbAcquire(void* opaque) {
    auto* device = static_cast<UsbDevice*>(opaque);
    std::lock_guard<std::mutex> guard(device->lock);
    if (device->depth++ == 0 && !device->gone.load()) Claim(device);
}

void UsbRelease(void* opaque) {
    auto* device = static_cast<UsbDevice*>(opaque);
    std::lock_guard<std::mutex> guard(device->lock);
    // A transfer still in flight lets the interface go when it is collected.
    if (device->depth > 0 && --device->depth == 0 && device->transfers == 0) Unclaim(device);
}

// The logger's device node itself: every program that can reach the logger
// meets the same lock, whatever its environment or user, and a logger
// plugged in again has a new node and so a new lock.
bool UsbLockName(const char* path, std::string* name, bool* lockFile) {
    if (!UsbName(path)) return false;
    std::vector<Logger> loggers = AttachedLoggers(nullptr);
    const int number = IndexOf(path, loggers);
    const bool found = number >= 0;
    if (found) *name = NodeOf(loggers[static_cast<std::size_t>(number)].device);
    Unreference(&loggers);
    *lockFile = false;
    return found;
}

void UsbDescribe(const char* path, std::string* report) {
    std::vector<Logger> loggers = AttachedLoggers(report);
    std::string found;
    for (const Logger& logger : loggers) found += " " + NodeOf(logger.device) + " (" + PlaceOf(logger.device) + ")";
    const char* name = DeviceObjectName(path);
    std::string which;
    if (name != nullptr && std::strncmp(name, kStem, sizeof kStem - 1) == 0)
        which = std::string("; ") + name + " is logger number " + (name + sizeof kStem - 1);
    else if (name != nullptr)
        which = std::string("; ") + name + (IndexOf(path, loggers) >= 0 ? " is attached" : " is not attached");
    *report += "usb: " + std::to_string(loggers.size()) + " logger(s) attached" + (found.empty() ? "" : ":") + found +
               which + "\n";
    Unreference(&loggers);
}

void UsbList(std::vector<std::string>* names) {
    std::vector<Logger> loggers = AttachedLoggers(nullptr);
    for (const Logger& logger : loggers) names->push_back(kPlacePrefix + PlaceOf(logger.device));
    Unreference(&loggers);
}

}  // namespace

void GiveBackKernelDrivers() {
    std::lock_guard<std::mutex> guard(DetachedLock());
    for (const Detached& detached : DetachedList()) {
        libusb_device_handle* handle = nullptr;
        if (libusb_open(detached.device, &handle) == 0) {
            libusb_attach_kernel_driver(handle, detached.interface);
            libusb_close(handle);
        }
        libusb_unref_device(detached.device);
    }
    DetachedList().clear();
}

const Backend kUsbDevices = {"usb",       UsbOpen,    nullptr,    UsbSubmit, UsbCollect, UsbClose,
                             UsbLockName, UsbAcquire, UsbRelease, UsbList,   UsbDescribe};

}  // namespace vkt::platform::devices
