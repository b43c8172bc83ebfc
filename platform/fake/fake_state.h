// The fake kernel's shared state, for its own files only: the objects that
// handles name, the read script, the failure rules, the holds and the call
// records. Everything but the holds and the counters that say so is guarded
// by S().mutex.
#ifndef QEL_UART_FAKE_STATE_H
#define QEL_UART_FAKE_STATE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace qel_fake {

struct Rule {
    int skip = 0;
    int count = 0;
};

struct EventState {
    std::mutex mutex;
    std::condition_variable cond;
    bool manual = true;
    bool set = false;
};

struct ThreadState {
    std::mutex mutex;
    std::condition_variable cond;
    bool finished = false;
    std::atomic<DWORD> id{0};
};

DWORD OwnThreadId();

struct Object {
    enum Kind { Port, Event, Thread, Module, DeviceList, Key, Notification };
    explicit Object(Kind k) : kind(k) {}
    Kind kind;
    std::string path;
    std::shared_ptr<EventState> event;
    std::shared_ptr<ThreadState> thread;
    DCB dcb{};
    std::vector<DEVINST> nodes;  // a device list's nodes
    DEVINST node = 0;            // a key's device node
    QelNotifyCallback callback = nullptr;  // a registration's
    void* context = nullptr;
    bool overlapped = false;  // a port opened with FILE_FLAG_OVERLAPPED
    // The controls beyond the DCB last set on a port.
    QelLineExtras extras{1, 0, 0, 0, 0, 0};
};

struct State {
    mutable std::mutex mutex;
    std::set<std::string> ports;
    std::set<std::string> portsOpen;
    std::map<HANDLE, Object> objects;
    unsigned long nextHandle = 0x1000;
    // The read scripts: each read's bytes, and how far the clock moves ahead
    // before that read returns. Ports whose path has a script of its own
    // read from it; the others share `reads`.
    struct ScriptedRead {
        std::vector<unsigned char> bytes;
        DWORD afterMs = 0;
        bool begun = false;  // the rest of a chunk that a read began and did not finish
    };
    using Script = std::deque<ScriptedRead>;
    Script reads;
    std::map<std::string, Script> readsByPath;
    // Whether no chunk is left in any script.
    bool AllReadsDone() const;
    bool stopWhenReadsDone = false;
    std::map<Op, Rule> rules;
    DWORD writeLimit = 0xFFFFFFFFu;
    bool realSleep = false;
    std::vector<Call> calls;
    std::vector<std::thread> threads;
    std::set<void*> blocks;
    std::atomic<int> heldLocks{0};
    std::atomic<int> locksTaken{0};
    // Read, write and thread-end holds; apart from `mutex`, which a held
    // call does not keep.
    std::mutex holdMutex;
    std::condition_variable holdCond;
    bool holdWrites = false;
    int heldWrites = 0;
    bool holdReads = false;
    int heldReads = 0;
    bool holdsCancellable = true;
    bool holdThreadEnds = false;
    // Threads waiting in a read or write hold, and those of them cancelled.
    std::multiset<DWORD> heldThreads;
    std::set<DWORD> cancelled;
    std::atomic<long long> clockOffset{0};
    // While frozen, GetTickCount is this count plus the offset.
    std::atomic<bool> clockFrozen{false};
    std::atomic<long long> frozenAt{0};
    // How new objects' readers wait for the line (reader_wait.h).
    std::atomic<bool> wakeOnInput{false};
    std::atomic<DWORD> longestInputWait{10};
    std::atomic<DWORD> deliveryPeriod{16};
    std::atomic<DWORD> packetBytes{0};
    // Overlapped reads and writes under way, by their OVERLAPPED record.
    struct UnderWay {
        HANDLE port = nullptr;
        bool read = true;
        void* buffer = nullptr;
        DWORD size = 0;
        HANDLE event = nullptr;
    };
    std::map<OVERLAPPED*, UnderWay> underWay;
    std::atomic<bool> overlappedLines{false};
    // The device tree (node n is devices[n - 1]), the DOS device names and
    // what of the Windows device services is missing.
    std::vector<Platform::Device> devices;
    std::map<std::string, std::string> dosDevices;
    bool dosNameListFails = false;
    bool setupMissing = false;
    bool notificationsMissing = false;
    // Callbacks running; CM_Unregister_Notification waits until none is.
    std::mutex notifyMutex;
    std::condition_variable notifyCond;
    int callbacksRunning = 0;
};

State& S();

// Decides whether this call of `op` fails; the caller holds S().mutex.
bool ShouldFail(Op op);

// The caller holds S().mutex for these three.
HANDLE NewHandle(Object object);
// The object of `kind` that `handle` names; null when it names none.
Object* Find(HANDLE handle, Object::Kind kind);
// Records `call` and returns what it reported, as the call's BOOL.
BOOL Record(Call call);

// The script that the port `port` reads from; the caller holds S().mutex.
State::Script& ScriptOf(const Object& port);
// Ends the overlapped call of `overlapped` with `error` (0: success) and
// `bytes` moved, and sets its event; the caller holds S().mutex.
void Complete(OVERLAPPED* overlapped, DWORD error, DWORD bytes);
// Serves the next chunk of `script` into `buffer`, at most `size` bytes, the
// clock moved ahead by its afterMs; the count served.
DWORD ServeChunk(State::Script& script, void* buffer, DWORD size, std::vector<unsigned char>* served);
// What a wait on `event` gives when it is the event of an overlapped call
// under way: WAIT_OBJECT_0 or WAIT_TIMEOUT decided by the script, or
// WAIT_FAILED when the wait is to be a real one. The caller holds S().mutex.
DWORD WaitOnCallUnderWay(HANDLE event, DWORD milliseconds, bool* underWay);

// Sets or releases one of the holds; a release lets every call waiting in
// it go on.
void SetHold(bool* hold, bool on);

// A record of a call of `op` on `handle`, to be filled in and recorded.
inline Call CallOn(Op op, HANDLE handle) {
    Call call{op};
    call.handle = handle;
    return call;
}

}  // namespace qel_fake

#endif  // QEL_UART_FAKE_STATE_H
