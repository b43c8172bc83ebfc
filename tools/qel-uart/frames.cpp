#include "frames.h"

#include <qel_uart/qel_uart.h>

namespace tool {

namespace {

// The checksum operations keep no state and read nothing of the object, so
// one object serves every caller on every thread.
CQel_Uart& Library() {
    static CQel_Uart object;
    return object;
}

}  // namespace

void FillLength(Bytes& frame) {
    const std::size_t length = frame.size();
    frame[8] = static_cast<unsigned char>(length >> 8);
    frame[9] = static_cast<unsigned char>(length & 0xFF);
}

unsigned LeskChecksum(const Bytes& frame) {
    Bytes copy = frame;
    const int covered = static_cast<int>(frame.size() - kLeskMin);
    return Library().CalcCheckSum(copy.data() + kLeskFirstCovered, covered);
}

void FillLesk(Bytes& frame) { frame.back() = static_cast<unsigned char>(LeskChecksum(frame)); }

unsigned VamoChecksum(const Bytes& frame) {
    Bytes copy = frame;
    copy[10] = 0;
    copy[11] = 0;
    const int payload = static_cast<int>(frame.size() - kVamoHeader);
    return Library().CalcVamoCheckSum(copy.data(), copy.data() + kVamoHeader, payload);
}

void FillVamo(Bytes& frame) {
    const unsigned sum = VamoChecksum(frame);
    frame[10] = static_cast<unsigned char>(sum & 0xFF);
    frame[11] = static_cast<unsigned char>(sum >> 8);
}

Verdicts Check(const unsigned char* frame, std::size_t length) {
    // The checks take non-const pointers; they read the bytes only.
    Bytes copy(frame, frame + length);
    Verdicts verdicts{false, false};
    verdicts.lesk = Library().Check_Lesk(copy.data(), static_cast<int>(length)) == 1;
    if (length >= kVamoHeader) {
        verdicts.vamo =
            Library().Check_Vamo(copy.data(), static_cast<int>(length - kVamoHeader)) == 1;
    }
    return verdicts;
}

std::string FormatVerdicts(const Verdicts& verdicts) {
    return std::string("lesk=") + (verdicts.lesk ? "good" : "bad") +
           " vamo=" + (verdicts.vamo ? "good" : "bad");
}

}  // namespace tool
