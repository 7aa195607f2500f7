// The logger's controller as the vendor commands reach it: 0xD2 hands it a
// command frame, 0xD3 asks for its reply block.
#pragma once

#include <cstdint>

namespace vkt::sim {

class FrameController {
public:
    virtual ~FrameController() = default;
    // A frame written with vendor command 0xD2. False makes the command fail
    // (status 1), as for a transfer the controller could not take.
    virtual bool ReceiveFrame(const std::uint8_t* frame, std::uint32_t length) = 0;
    // Fills the data of a vendor read 0xD3 of `length` bytes. False makes the
    // command fail.
    virtual bool FillReplyBlock(std::uint8_t* out, std::uint32_t length) = 0;
};

}  // namespace vkt::sim
