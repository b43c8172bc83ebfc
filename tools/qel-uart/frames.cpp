#include "frames.h"

#include <qel_uart/qel_uart_ext.h>

namespace tool {

void FillLength(Bytes& frame) {
    const std::size_t length = frame.size();
    frame[8] = static_cast<unsigned char>(length >> 8);
    frame[9] = static_cast<unsigned char>(length & 0xFF);
}

unsigned LeskChecksum(const Bytes& frame) {
    const int covered = static_cast<int>(frame.size() - kLeskMin);
    return QelUart_LeskChecksum(frame.data() + kLeskFirstCovered, covered);
}

void FillLesk(Bytes& frame) { frame.back() = static_cast<unsigned char>(LeskChecksum(frame)); }

unsigned VamoChecksum(const Bytes& frame) {
    Bytes copy = frame;
    copy[10] = 0;
    copy[11] = 0;
    const int payload = static_cast<int>(frame.size() - kVamoHeader);
    return QelUart_VamoChecksum(copy.data(), copy.data() + kVamoHeader, payload);
}

void FillVamo(Bytes& frame) {
    const unsigned sum = VamoChecksum(frame);
    frame[10] = static_cast<unsigned char>(sum & 0xFF);
    frame[11] = static_cast<unsigned char>(sum >> 8);
}

Verdicts Check(const unsigned char* frame, std::size_t length) {
    Verdicts verdicts{false, false};
    verdicts.lesk = QelUart_CheckLesk(frame, static_cast<int>(length)) == 1;
    if (length >= kVamoHeader) {
        verdicts.vamo = QelUart_CheckVamo(frame, static_cast<int>(length - kVamoHeader)) == 1;
    }
    return verdicts;
}

std::string FormatVerdicts(const Verdicts& verdicts) {
    return std::string("lesk=") + (verdicts.lesk ? "good" : "bad") +
           " vamo=" + (verdicts.vamo ? "good" : "bad");
}

}  // namespace tool
