/*
 * Plays the kernel's part of usbfs for one emulated USB logger. The constructor attaches a handler
 * to the device node and then adds the device to the testbed's sysfs; from there usbfs calls reach
 * Handle, which keeps claims and URB queues per client. A bulk URB waits in held until the logger
 * serves it, or in hooked when a test asked for it to be kept back, and ends in done, where a reap
 * collects it. lock_ guards this state but is let go while the logger transfers data or resets,
 * because an unplug in that time comes back through OnUnplugged, which takes the same lock. The
 * testbed is kept by reference and must outlive the device.
 */
#include "umockdev_usb_device.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>


namespace vkt::sim {

UsbTestbed::UsbTestbed() : testbed_(umockdev_testbed_new()) {}

UsbTestbed::~UsbTestbed() {
    if (testbed_ != nullptr) g_object_unref(testbed_);
}

std::string UsbTestbed::RootDir() const {
    // The library returns an allocated copy, so it is freed here after being copied into the
    // string; g_free accepts null, which covers the fallback to an empty string.
    gchar* dir = umockdev_testbed_get_root_dir(testbed_);
    std::string root = dir ? dir : "";
    g_free(dir);
    return root;
}

namespace {

// The product string as the kernel would keep it in sysfs.
constexpr char kProductString[] = "Data logger (emulated)";

// Device descriptor, then the configuration with one interface and its three
// endpoints: bulk out 0x01, bulk in 0x81, bulk in 0x82 (512-byte packets).
std::string DescriptorsHex(const UsbDeviceOptions& o) {
    // Two-byte fields are little-endian: vendor 0x1d6b is stored as 6b 1d, and the packet size
    // 0x00, 0x02 is 512. Adding or removing an endpoint means changing three places together: the
    // total length 39, the endpoint count 3 in the interface descriptor, and endpoints_, which
    // maps the addresses to pipes.
    const std::uint8_t bytes[] = {
        // device
        18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<std::uint8_t>(o.vendor & 0xff),
        static_cast<std::uint8_t>(o.vendor >> 8), static_cast<std::uint8_t>(o.product & 0xff),
        static_cast<std::uint8_t>(o.product >> 8), 0x00, 0x01, 1, 2, 3, 1,
        // configuration: 9 + 9 + 3 * 7 = 39 bytes
        9, 2, 39, 0, 1, 1, 0, 0x80, 50,
        // interface 0, three endpoints
        9, 4, 0, 0, 3, o.interfaceClass, o.interfaceSubClass, o.interfaceProtocol, 0,
        7, 5, 0x01, 2, 0x00, 0x02, 0,
        7, 5, 0x81, 2, 0x00, 0x02, 0,
        7, 5, 0x82, 2, 0x00, 0x02, 0,
    };
    std::string hex;
    // Two hex digits and the terminator. The zero padding in the format keeps the digits aligned:
    // 9 becomes "09", so the 18 + 39 = 57 bytes give 114 characters.
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

}  // namespace

UmockdevUsbDevice::UmockdevUsbDevice(UsbTestbed& testbed, std::shared_ptr<LoggerDevice> device,
                                     UsbDeviceOptions options)
    : testbed_(testbed), options_(options), device_(std::move(device)) {
    // The callback captures this object, so the destructor has to clear it: the logger is shared
    // and may live longer than this object.
    device_->SetUnplugCallback([this] { OnUnplugged(); });
    driverBound_ = options.kernelDriverBound;

    char node[64], sys[64];
    // With the default options node is "/dev/bus/usb/001/005" and sys is "/devices/usb1/1-2". The
    // testbed's description takes the path without "/sys", while the uevent and the removal use
    // sysPath_, which has it.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", options.bus, options.address);
    std::snprintf(sys, sizeof sys, "/devices/usb%d/%d-%d", options.bus, options.bus, options.port);
    node_ = node;
    sysPath_ = std::string("/sys") + sys;

    // The handler is attached before the device is added below, so the node already has someone to
    // answer it when the device appears.
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(HandleIoctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(ClientVanished), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_.get(), node, handler_, &error)) {
        error_ = std::string("cannot attach the usbfs handler: ") + (error ? error->message : "?");
        // Besides freeing the message this sets error back to null, which GLib requires before the
        // same variable is passed to the next call. A failure here does not end the constructor;
        // if adding the device fails too, the later message replaces this one.
        g_clear_error(&error);
    }
    char description[1024];
    // The letters are umockdev's record types: P the sysfs path, N the node below /dev, E a udev
    // property, A a text attribute and H a binary attribute in hex. The doubled backslash puts a
    // literal \n into the text, which umockdev turns into the newline that sysfs attributes end
    // with.
    std::snprintf(description, sizeof description,
                  "P: %s\nN: bus/usb/%03d/%03d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                  "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: DEVNAME=%s\n"
                  "A: busnum=%d\\n\nA: devnum=%d\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
                  "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: product=%s\\n\n"
                  "H: descriptors=%s\n",
                  sys, options.bus, options.address, options.bus, options.address, node, options.bus,
                  options.address, options.vendor, options.product, kProductString, DescriptorsHex(options).c_str());
    if (!umockdev_testbed_add_from_string(testbed_.get(), description, &error)) {
        error_ = std::string("cannot add the USB device: ") + (error ? error->message : "?");
        g_clear_error(&error);
    }
}

UmockdevUsbDevice::~UmockdevUsbDevice() {
    // Comes first, so that an unplug from now on no longer calls into an object that is being
    // taken apart.
    device_->SetUnplugCallback(nullptr);
    umockdev_testbed_detach_ioctl(testbed_.get(), node_.c_str(), nullptr);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A queue entry owns one reference to its URB, and a held entry may own a second one to
        // its data buffer. Whatever was not reaped is released here.
        for (auto& [client, state] : clients_) {
            for (UMockdevIoctlData* urb : state.done) umockdev_ioctl_data_unref(urb);
            for (UMockdevIoctlData* urb : state.hooked) umockdev_ioctl_data_unref(urb);
            for (HeldUrb& held : state.held) {
                if (held.buffer) umockdev_ioctl_data_unref(held.buffer);
                umockdev_ioctl_data_unref(held.urb);
            }
        }
        clients_.clear();
    }
    umockdev_testbed_remove_device(testbed_.get(), sysPath_.c_str());
    g_object_unref(handler_);
}

// Only the hooked URBs are completed here. Those in held stay queued until ServeHeld runs with the
// next usbfs call, sees gone_ and completes them with the same status.
void UmockdevUsbDevice::OnUnplugged() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        gone_ = true;
        // The kernel completes what was in flight as the device gone.
        for (auto& [client, state] : clients_) {
            for (UMockdevIoctlData* urbData : state.hooked) {
                // Only the status changes; actual_length keeps the bytes that moved before the URB
                // was kept back.
                reinterpret_cast<usbdevfs_urb*>(urbData->data)->status = -ESHUTDOWN;
                state.done.push_back(urbData);
            }
            state.hooked.clear();
        }
    }
    // Sent after the lock's scope has ended, with gone_ already set, so a host that reacts to the
    // event with a usbfs call finds the device gone.
    umockdev_testbed_uevent(testbed_.get(), sysPath_.c_str(), "remove");
}

// The position in endpoints_ is the pipe number the logger is called with: 0x01 gives 0, 0x81
// gives 1, 0x82 gives 2. An unknown address gives -1, which callers must check before casting to
// unsigned.
int UmockdevUsbDevice::PipeOf(unsigned endpoint) const {
    for (int i = 0; i < 3; ++i)
        if (endpoints_[i] == endpoint) return i;
    return -1;
}

int UmockdevUsbDevice::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    // The result tells umockdev that the call was answered, not that it succeeded: Handle returns
    // true for refused calls as well, having completed them with an errno.
    return static_cast<UmockdevUsbDevice*>(self)->Handle(client) ? TRUE : FALSE;
}

void UmockdevUsbDevice::ClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* logger = static_cast<UmockdevUsbDevice*>(self);
    std::lock_guard<std::mutex> guard(logger->lock_);
    auto it = logger->clients_.find(client);
    // A client that opened the node but made no usbfs call has no entry, as entries are made in
    // Handle.
    if (it == logger->clients_.end()) return;
    for (UMockdevIoctlData* urb : it->second.done) umockdev_ioctl_data_unref(urb);
    for (UMockdevIoctlData* urb : it->second.hooked) umockdev_ioctl_data_unref(urb);
    for (HeldUrb& held : it->second.held) {
        if (held.buffer) umockdev_ioctl_data_unref(held.buffer);
        umockdev_ioctl_data_unref(held.urb);
    }
    // The claim goes with the entry, so a program that exits without releasing the interface does
    // not block the next one.
    logger->clients_.erase(it);
}

void UmockdevUsbDevice::CompleteHeld(UMockdevIoctlClient* client, std::size_t index, int status,
                                     std::uint32_t moved) {
    Client& state = clients_.at(client);
    // Copied before the erase, which destroys the element and invalidates references into the
    // deque. The URB's reference passes on to done; the buffer's reference ends here.
    HeldUrb held = state.held[index];
    state.held.erase(state.held.begin() + static_cast<std::ptrdiff_t>(index));
    auto* urb = reinterpret_cast<usbdevfs_urb*>(held.urb->data);
    // Bytes are reported for a success only; with an error status the length is 0 whatever moved
    // says.
    urb->actual_length = status == 0 ? static_cast<int>(moved) : 0;
    urb->status = status;
    if (held.buffer) umockdev_ioctl_data_unref(held.buffer);
    state.done.push_back(held.urb);
}

void UmockdevUsbDevice::ServeHeld() {
    // Called on the handler's thread only, which alone changes the queues;
    // the lock is let go while the logger serves (its unplug callback takes it).
    std::unique_lock<std::mutex> guard(lock_);
    for (auto& entry : clients_) {
        UMockdevIoctlClient* client = entry.first;
        // The client is looked up again in each round because the lock was released in between.
        // Only the front entry is tried, so a transfer that hangs also keeps back those queued
        // after it and the client's order is preserved.
        while (!clients_.at(client).held.empty()) {
            HeldUrb& front = clients_.at(client).held.front();
            if (gone_) {
                CompleteHeld(client, 0, -ESHUTDOWN, 0);
                continue;
            }
            // A set value means this URB was tried before and got stuck. While the hang lasts, the
            // client's queue is left alone; if a reset ended it, the URB fails with EPIPE; with
            // any other outcome it is offered to the logger again below.
            if (front.hang) {
                const HangOutcome outcome = device_->HeldOutcome(*front.hang);
                if (outcome == HangOutcome::Hung) break;
                if (outcome == HangOutcome::OverByReset) {
                    CompleteHeld(client, 0, -EPIPE, 0);
                    continue;
                }
            }
            // These pointers stay usable while the lock is released, since the queue entry keeps
            // its references to the URB and the buffer.
            auto* urb = reinterpret_cast<usbdevfs_urb*>(front.urb->data);
            std::uint8_t* data = front.buffer ? front.buffer->data : nullptr;
            const auto pipe = static_cast<std::uint32_t>(front.pipe);
            const auto length = static_cast<std::uint32_t>(urb->buffer_length);
            guard.unlock();
            std::uint32_t moved = 0;
            std::optional<std::uint64_t> hang;
            const bool ok = device_->TryControl(kIoctlBulk, pipe, data, length, &moved, 0, &hang);
            guard.lock();
            if (hang) {
                // The hang is remembered with the URB, so the next pass asks for its outcome first
                // instead of sending the transfer to the logger a second time.
                clients_.at(client).held.front().hang = hang;
                break;
            }
            // gone_ is read after locking again: an unplug during the transfer has set it by now,
            // and the failure is then reported as the device gone and not as a stall.
            CompleteHeld(client, 0, ok ? 0 : gone_ ? -ESHUTDOWN : -EPIPE, moved);
        }
    }
}

bool UmockdevUsbDevice::Handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // A hang may have ended since the last call: what it held is served first.
    ServeHeld();
    std::unique_lock<std::mutex> guard(lock_);
    ++calls_;
    // The entry is made on a client's first usbfs call, so this, and not the opening of the node
    // itself, is what Opens() counts.
    auto [entry, isNew] = clients_.try_emplace(client);
    if (isNew) ++opens_;
    Client& me = entry->second;
    auto fail = [&](int error) {
        umockdev_ioctl_client_complete(client, -1, error);
        return true;
    };
    auto succeed = [&] {
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    };
    // Reads clients_, so it may be called only while the lock is held.
    auto claimedByOther = [&] {
        for (const auto& [other, state] : clients_)
            if (other != client && state.claimed) return true;
        return false;
    };

    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
            // Reaping after a disconnect is announced because the reap below does hand out
            // completed URBs once the device is gone.
            const std::uint32_t caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                                       USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                                       USBDEVFS_CAP_ZERO_PACKET;
            std::memcpy(d->data, &caps, sizeof caps);
            umockdev_ioctl_data_unref(d);
            return succeed();
        }
        case USBDEVFS_CLAIMINTERFACE: {
            if (gone_) return fail(ENODEV);
            // Together with the connect call, which is refused while there is a claim, this keeps
            // the kernel driver and a claim from existing at the same time. Claiming again by the
            // client that already holds the interface succeeds.
            if (driverBound_ || claimedByOther()) return fail(EBUSY);
            me.claimed = true;
            return succeed();
        }
        case USBDEVFS_RELEASEINTERFACE: {
            if (!me.claimed) return fail(EINVAL);
            me.claimed = false;
            return succeed();
        }
        case USBDEVFS_GETDRIVER: {
            if (gone_) return fail(ENODEV);
            // Reads as three cases: the kernel driver if bound, otherwise "usbfs" if this or
            // another client has the claim, otherwise no driver, which is answered with ENODATA.
            const char* driver = driverBound_ ? "usb-storage" : me.claimed || claimedByOther() ? "usbfs" : nullptr;
            if (driver == nullptr) return fail(ENODATA);
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
            auto* get = reinterpret_cast<usbdevfs_getdriver*>(d->data);
            std::snprintf(get->driver, sizeof get->driver, "%s", driver);
            umockdev_ioctl_data_unref(d);
            return succeed();
        }
        case USBDEVFS_IOCTL: {
            if (gone_) return fail(ENODEV);
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
            const int code = reinterpret_cast<usbdevfs_ioctl*>(d->data)->ioctl_code;
            umockdev_ioctl_data_unref(d);
            if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (!driverBound_) return fail(ENODATA);
                driverBound_ = false;
                ++detaches_;
                return succeed();
            }
            if (code == static_cast<int>(USBDEVFS_CONNECT)) {
                // Connecting a driver that is already bound succeeds without being counted, so
                // Attaches() counts real changes only, as Detaches() does.
                if (driverBound_) return succeed();
                if (me.claimed || claimedByOther()) return fail(EBUSY);
                driverBound_ = true;
                ++attaches_;
                return succeed();
            }
            return fail(ENOTTY);
        }
        case USBDEVFS_CLEAR_HALT: {
            if (gone_) return fail(ENODEV);
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
            unsigned endpoint = 0;
            std::memcpy(&endpoint, d->data, sizeof endpoint);
            umockdev_ioctl_data_unref(d);
            const int pipe = PipeOf(endpoint);
            if (!me.claimed) mistakes_.push_back("clear-halt without a claim");
            if (pipe < 0 || !me.claimed) return fail(EINVAL);
            // The logger may report an unplug from inside the call, and OnUnplugged would then
            // wait forever for a mutex this thread already holds.
            guard.unlock();
            std::uint32_t moved = 0;
            const bool ok = device_->Control(kIoctlResetPipe, static_cast<std::uint32_t>(pipe), nullptr, 0, &moved);
            ServeHeld();  // a reset ends a hang
            return ok ? succeed() : fail(gone_ ? ENODEV : EPIPE);
        }
        case USBDEVFS_SUBMITURB: {
            if (gone_) return fail(ENODEV);
            // This reference has to end up in exactly one place: in done, hooked or held of the
            // client, or released on the paths that refuse the URB.
            UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
            if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->endpoint == 0 && me.claimed &&
                urb->buffer_length == 8) {
                // The Bulk-Only reset as libusb sends it: a control URB whose
                // buffer is the setup packet. Served at once.
                UMockdevIoctlData* setup =
                    umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), 8, nullptr);
                const std::uint8_t* b = setup->data;
                // Bytes 4 to 7 are the interface and the data length, both required to be 0; bytes
                // 2 and 3, the value, are not looked at. Any other setup packet falls through to
                // the bulk check, where endpoint 0 has no pipe, and is refused with EINVAL.
                const bool reset = b[0] == 0x21 && b[1] == 0xFF && b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] == 0;
                umockdev_ioctl_data_unref(setup);
                if (reset) {
                    guard.unlock();
                    device_->BulkOnlyReset();
                    guard.lock();
                    urb->actual_length = 0;
                    urb->status = 0;
                    clients_.at(client).done.push_back(urbData);
                    guard.unlock();
                    ServeHeld();
                    return succeed();
                }
            }
            const int pipe = PipeOf(urb->endpoint);
            if (urb->type != USBDEVFS_URB_TYPE_BULK || pipe < 0 || urb->buffer_length < 0 || !me.claimed) {
                mistakes_.push_back(!me.claimed ? "transfer without a claim" : "transfer the logger does not take");
                umockdev_ioctl_data_unref(urbData);
                return fail(EINVAL);
            }
            const bool hold = toHold_ > 0;
            std::uint32_t length = static_cast<std::uint32_t>(urb->buffer_length);
            if (hold) {
                // Served in part at most; completed only by a discard or the
                // unplug.
                --toHold_;
                // After HoldUrbs(1, 512), a 4096-byte read on 0x81 gets a length of 512: the
                // logger serves that much and the URB then stays in hooked with those bytes. A
                // write, or a read with inFirst 0, gets length 0 and is hooked without the logger
                // seeing it.
                length = pipe == 0 ? 0 : std::min(length, holdInFirst_);
                urb->actual_length = 0;
                if (length == 0) {
                    me.hooked.push_back(urbData);
                    return succeed();
                }
            }
            UMockdevIoctlData* buffer = nullptr;
            if (hold) {
                if (length > 0)
                    buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), length, nullptr);
                // The device serves the transfer at once; the reap hands it back.
                guard.unlock();
                std::uint32_t moved = 0;
                const bool ok = device_->Control(kIoctlBulk, static_cast<std::uint32_t>(pipe),
                                                 buffer ? buffer->data : nullptr, length, &moved);
                guard.lock();
                urb->actual_length = ok ? static_cast<int>(moved) : 0;
                urb->status = ok ? 0 : gone_ ? -ESHUTDOWN : -EPIPE;
                if (buffer) umockdev_ioctl_data_unref(buffer);
                // Looked up again because the lock was released; if the client's entry has gone
                // meanwhile, no queue is left to own the URB and its reference is dropped.
                auto it = clients_.find(client);
                if (it == clients_.end()) {
                    umockdev_ioctl_data_unref(urbData);
                    return fail(ENODEV);
                }
                // A failed transfer can be reaped at once. So can one during which the device was
                // unplugged: OnUnplugged has already emptied hooked, so nothing would complete an
                // URB added there now.
                if (ok && !gone_) {
                    it->second.hooked.push_back(urbData);
                } else {
                    it->second.done.push_back(urbData);
                }
                return succeed();
            }
            if (urb->buffer_length > 0)
                buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                     static_cast<gsize>(urb->buffer_length), nullptr);
            // The device serves the transfer at once, after those a hang
            // holds; the reap hands it back. One the hang holds stays
            // pending until the hang is over or the host discards it.
            me.held.push_back(HeldUrb{urbData, buffer, pipe, std::nullopt});
            guard.unlock();
            ServeHeld();
            return succeed();
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // Both reap calls answer at once, also when nothing is done. ENODEV comes only after
            // the last completed URB has been collected.
            if (me.done.empty()) return fail(gone_ ? ENODEV : EAGAIN);
            UMockdevIoctlData* urbData = me.done.front();
            me.done.erase(me.done.begin());
            UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            // Writes the address the URB has in the client's memory, which is how the host
            // recognises its transfer. The queue's own reference is released after that.
            umockdev_ioctl_data_set_ptr(pointer, 0, urbData);
            umockdev_ioctl_data_unref(pointer);
            umockdev_ioctl_data_unref(urbData);
            return succeed();
        }
        case USBDEVFS_DISCARDURB: {
            // The argument is the URB's address. Only a URB that HoldUrbs or a
            // hang holds is still in flight; one done already is the kernel's
            // EINVAL (reap it).
            gulong address = 0;
            // Here the argument's value is itself the address, so it is copied from arg directly
            // and not resolved as a pointer.
            std::memcpy(&address, arg->data, std::min(sizeof address, static_cast<std::size_t>(arg->data_len)));
            auto hooked = std::find_if(me.hooked.begin(), me.hooked.end(),
                                       [address](UMockdevIoctlData* urb) { return urb->client_addr == address; });
            if (hooked != me.hooked.end()) {
                // Completed as cancelled with the bytes it moved.
                UMockdevIoctlData* urbData = *hooked;
                me.hooked.erase(hooked);
                // actual_length is left as it was, so the 512 bytes of a partly served read are
                // still reported with the cancellation.
                reinterpret_cast<usbdevfs_urb*>(urbData->data)->status = -ENOENT;
                me.done.push_back(urbData);
                ++discards_;
                return succeed();
            }
            // Searches the whole queue, not just its front. With A, B and C queued behind A's
            // hang, discarding B leaves A and C in order; discarding A makes B the front, which is
            // tried with the next usbfs call.
            for (std::size_t i = 0; i < me.held.size(); ++i) {
                if (me.held[i].urb->client_addr != address) continue;
                // A hang's: completed as cancelled, nothing moved.
                CompleteHeld(client, i, -ECONNRESET, 0);
                ++discards_;
                return succeed();
            }
            return fail(EINVAL);
        }
        case USBDEVFS_CONTROL: {
            // The Bulk-Only reset (class request 0xFF to interface 0) ends a
            // hang; other control requests are not answered.
            if (gone_) return fail(ENODEV);
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), nullptr);
            // Copied by value so that the resolved data can be released before the checks.
            const usbdevfs_ctrltransfer control = *reinterpret_cast<usbdevfs_ctrltransfer*>(d->data);
            umockdev_ioctl_data_unref(d);
            if (control.bRequestType != 0x21 || control.bRequest != 0xFF || control.wIndex != 0 ||
                control.wLength != 0) {
                mistakes_.push_back("usbfs call " + std::to_string(request) + " not answered");
                return fail(ENOTTY);
            }
            if (!me.claimed) mistakes_.push_back("Bulk-Only reset without a claim");
            if (!me.claimed) return fail(EINVAL);
            guard.unlock();
            device_->BulkOnlyReset();
            ServeHeld();
            return succeed();
        }
        default:
            // The request number is written in decimal, so convert it before comparing it with the
            // hexadecimal codes of a trace.
            mistakes_.push_back("usbfs call " + std::to_string(request) + " not answered");
            return fail(ENOTTY);
    }
}

int UmockdevUsbDevice::Opens() const {
    std::lock_guard<std::mutex> guard(lock_);
    return opens_;
}

// Refused and unknown requests count too, as the counter goes up before the request is looked at.
int UmockdevUsbDevice::Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

bool UmockdevUsbDevice::KernelDriverBound() const {
    std::lock_guard<std::mutex> guard(lock_);
    return driverBound_;
}

int UmockdevUsbDevice::Detaches() const {
    std::lock_guard<std::mutex> guard(lock_);
    return detaches_;
}

int UmockdevUsbDevice::Attaches() const {
    std::lock_guard<std::mutex> guard(lock_);
    return attaches_;
}

std::vector<std::string> UmockdevUsbDevice::HostMistakes() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy made under the lock, so the caller can go through it while further usbfs
    // calls add entries.
    return mistakes_;
}

void UmockdevUsbDevice::HoldUrbs(int count, std::uint32_t inFirst) {
    std::lock_guard<std::mutex> guard(lock_);
    // Replaces what was left of an earlier count and does not add to it. A count of 0 stops
    // further holding, but URBs already hooked stay until a discard, the unplug or the end of
    // their client.
    toHold_ = count;
    holdInFirst_ = inFirst;
}

int UmockdevUsbDevice::HeldNow() const {
    std::lock_guard<std::mutex> guard(lock_);
    int held = 0;
    // Adds both kinds over all clients: URBs kept back by HoldUrbs and those waiting for a hang to
    // end, including the ones queued behind it.
    for (const auto& [client, state] : clients_) held += static_cast<int>(state.hooked.size() + state.held.size());
    return held;
}

int UmockdevUsbDevice::Discards() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Counts discards that cancelled a pending URB; those refused because it was done already or
    // unknown are left out.
    return discards_;
}

bool UmockdevUsbDevice::ClaimedNow() const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [client, state] : clients_)
        if (state.claimed) return true;
    return false;
}

}  // namespace vkt::sim
