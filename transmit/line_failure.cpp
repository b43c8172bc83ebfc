// Reasons of failed line operations, worded and kept per object.
#include "transmit/line_failure.h"

#include "platform/core_primitives.h"
#include "platform/kernel.h"
#include "platform/line.h"

namespace {

// Appends to a terminated text of fixed room, cutting what does not fit.
class TextBuilder {
public:
    TextBuilder(char* to, DWORD size) : to_(to), size_(size) { to_[0] = '\0'; }

    TextBuilder& Add(const char* text) {
        while (text != nullptr && *text != '\0' && at_ + 1 < size_) to_[at_++] = *text++;
        to_[at_] = '\0';
        return *this;
    }
    TextBuilder& Add(char c) {
        const char text[2] = {c, '\0'};
        return Add(text);
    }
    TextBuilder& AddNumber(unsigned long n) {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + n % 10u);
            n /= 10u;
        } while (n != 0u);
        char text[12];
        for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
        text[count] = '\0';
        return Add(text);
    }
    bool Empty() const { return at_ == 0; }

private:
    char* to_;
    DWORD size_;
    DWORD at_ = 0;
};

// The core's words for a failed call the platform gave no sentence for.
void WordCall(TextBuilder& text, QelLineCall call, const char* path, DWORD code) {
    switch (call) {
        case kQelLineOpen:
            text.Add("cannot open ").Add(path);
            break;
        case kQelLineSettings:
            text.Add("the line refuses its settings: ").Add(path);
            break;
        case kQelLineRead:
            text.Add("reading the line failed: ").Add(path);
            break;
        case kQelLineWrite:
            text.Add("writing the line failed: ").Add(path);
            break;
        case kQelLineControl:
            text.Add("the line refuses the control: ").Add(path);
            break;
    }
    if (code != 0) text.Add(" (system error ").AddNumber(code).Add(')');
}

void Keep(CPacketPool* pool, QelFailureRecord* record, int code, const char* text) {
    DWORD length = 0;
    while (length + 1 < kQelReasonSize && text[length] != '\0') ++length;
    pool->Lock();
    record->code = code;
    QelCopy(record->text, text, length);
    record->text[length] = '\0';
    pool->Unlock();
}

}  // namespace

void QelWordLineFailure(QelLineCall call, const char* path, QelFailureRecord* out) {
    out->text[0] = '\0';
    const DWORD code = QelLineFailure(call, path, out->text, sizeof out->text);
    if (out->text[0] == '\0') {
        TextBuilder words(out->text, sizeof out->text);
        WordCall(words, call, path, code);
    }
    // A failure without a code of the system's still counts as one.
    out->code = code != 0 ? static_cast<int>(code & 0x7FFFFFFFu) : QEL_OWN_FAILURE;
}

void QelKeepFailure(CPacketPool* pool, QelFailureRecord* record, const QelFailureRecord& reason) {
    if (record != nullptr) Keep(pool, record, reason.code, reason.text);
}

void QelNoteLineFailure(CPacketPool* pool, QelFailureRecord* record, QelLineCall call,
                        const char* path) {
    if (record == nullptr) return;
    QelFailureRecord reason;
    QelWordLineFailure(call, path, &reason);
    Keep(pool, record, reason.code, reason.text);
}

void QelNoteOwnFailure(CPacketPool* pool, QelFailureRecord* record, const char* text) {
    if (record != nullptr) Keep(pool, record, QEL_OWN_FAILURE, text);
}

void QelNoteSettingsRefused(CPacketPool* pool, QelFailureRecord* record, const char* path,
                            DWORD baudRate, unsigned char byteSize, unsigned char parity,
                            unsigned char stopBits) {
    if (record == nullptr) return;
    char detail[kQelReasonSize];
    detail[0] = '\0';
    const DWORD code = QelLineFailure(kQelLineSettings, path, detail, sizeof detail);
    static const char kParities[] = "NOEMS";
    char text[kQelReasonSize];
    TextBuilder words(text, sizeof text);
    words.Add("the line refuses ").AddNumber(baudRate).Add(' ').AddNumber(byteSize);
    words.Add(parity < sizeof kParities - 1 ? kParities[parity] : '?');
    words.Add(stopBits == kQelStopOne ? "1" : stopBits == kQelStopOneAndHalf ? "1.5"
                                          : stopBits == kQelStopTwo ? "2" : "?");
    if (detail[0] != '\0') words.Add(": ").Add(detail);
    Keep(pool, record, code != 0 ? static_cast<int>(code & 0x7FFFFFFFu) : QEL_OWN_FAILURE, text);
}

void QelNoteWriteCut(CPacketPool* pool, QelFailureRecord* record, const char* path,
                     DWORD written, DWORD count) {
    if (record == nullptr) return;
    char text[kQelReasonSize];
    TextBuilder words(text, sizeof text);
    words.Add("the line took ").AddNumber(written).Add(" of ").AddNumber(count);
    words.Add(" bytes within its write time-out: ").Add(path);
    Keep(pool, record, QEL_OWN_FAILURE, text);
}

int QelCopyFailure(CPacketPool* pool, const QelFailureRecord& record, char* text,
                   unsigned long size) {
    pool->Lock();
    const int code = record.code;
    if (text != nullptr && size > 0) {
        unsigned long at = 0;
        while (at + 1 < size && at < kQelReasonSize && record.text[at] != '\0') {
            text[at] = record.text[at];
            ++at;
        }
        text[at] = '\0';
    }
    pool->Unlock();
    return code;
}
