// Fuzz target: the library's receive callback and calls, driven by a script
// (see receive_script.h) against the test platform. Several registrations
// are present; callbacks re-enter the library (register, unregister,
// report, defer, check). A model of the documented behaviour predicts every
// message the library sends, its registrations, its retry timers and the
// receive callback's result; any difference, crash, sanitizer report or
// tracked block left behind is a finding.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/test_platform.h"
#include "finding.h"
#include "fuzz_script.h"
#include "receive_script.h"
#include "reference_protocol.h"

namespace {

namespace tp = test_platform;
namespace ref = reference_protocol;
namespace catalogue = asset_bundle_protocol;
using namespace receive_script;

// Pending means the IPC layer has not taken the register message, so the retry timer must send it.
// Unregistering means the unregister message was taken and the entry waits for the server's
// confirmation. In all three states asset_bundle_registered must give 1.
enum class reg_state { pending, registered, unregistering };

// The values are kept because a retry sends the register message again from them; the context is
// only compared with what the callback receives.
struct registration_model {
    reg_state state = reg_state::pending;
    std::string content_version;
    uint32_t type_version = 0;
    uint32_t opaque_value = 0;
    void *context = nullptr;
};

// The library's state as its documentation says it must be. The table is
// ordered by the names' bytes, as the library's is.
struct library_model {
    std::map<std::string, registration_model> registrations;
    bool check_pending = false;  // a check-and-download not yet taken by the IPC layer
    int send_result = 0;
    bool buffers_refused = false;
};

// A delivery in progress, as the callback must see it.
struct delivery {
    ref::received message;
    bool callback_ran = false;
    // Meaningful only once callback_ran is set; deliver reads it in no other case.
    asset_bundle_activation answer = 0;
};

// The state is global because the library calls on_new_content through a plain function pointer,
// which must still reach the model, the script and the delivery in progress.
library_model model;
std::vector<ref::bytes> expected_messages;  // sequence numbers left 0
// Not cleared by reset, so the numbers must keep rising from one input to the next within a
// process. Messages dropped during a reset merely leave a gap.
uint32_t last_seq = 0;
bool seq_seen = false;
bool endpoint_checked = false;
fuzz_script::reader *script = nullptr;
// The innermost delivery; deliver saves and restores it, so one delivery inside another does not
// disturb the outer one.
delivery *current_delivery = nullptr;
int depth = 0;
// Only the addresses matter: each value of a script byte gives a distinct context pointer to
// recognize in the callback.
char contexts[256];

const char SERVER_ENDPOINT[] = "asset_bundle_api_server";

// The failures are kept apart because do_unregister leaves an entry alone when there was no
// buffer, but drops it when the message was not built or was refused.
enum class outcome { no_buffer, not_built, refused, taken };

// One message the library is about to send: expected when a buffer is
// available and the message fits; the IPC layer's answer decides the rest.
outcome send(const ref::bytes &message) {
    if (model.buffers_refused) return outcome::no_buffer;
    if (message.size() > CMDBUF_CAPACITY) return outcome::not_built;
    // Recorded before the answer is looked at, since the platform sees a refused message as well.
    // Without a buffer, or with a message too long, nothing reaches the IPC layer and nothing is
    // expected.
    expected_messages.push_back(message);
    return model.send_result >= 0 ? outcome::taken : outcome::refused;
}

// The number sits in bytes 6 to 9, high byte first: 00 00 01 02 gives 258. The message must have
// at least ten bytes, which check_sent ensures by comparing sizes first.
uint32_t seq_of(const std::vector<uint8_t> &message) {
    return (uint32_t{message[6]} << 24) | (uint32_t{message[7]} << 16) |
           (uint32_t{message[8]} << 8) | uint32_t{message[9]};
}

// The messages sent since the last check are exactly the expected ones (the
// sequence numbers apart, which must rise), all to the server's endpoint.
void check_sent(const char *during) {
    std::vector<std::vector<uint8_t>> sends = tp::sent_messages();
    FUZZ_REQUIRE(sends.size() == expected_messages.size(),
                 std::string(during) + ": " + std::to_string(sends.size()) + " messages sent, " +
                     std::to_string(expected_messages.size()) + " expected");
    // The endpoint never varies: looked at once per input, as the full call
    // records are dear to copy.
    if (!endpoint_checked && !sends.empty()) {
        FUZZ_REQUIRE(tp::calls_of("kelipc_msg_send").front().text == SERVER_ENDPOINT,
                     std::string(during) + ": endpoint");
        endpoint_checked = true;
    }
    for (size_t i = 0; i < sends.size(); ++i) {
        const std::vector<uint8_t> &got = sends[i];
        const ref::bytes &want = expected_messages[i];
        // Must come before the byte loop, which indexes the expected message with the length of
        // the sent one.
        FUZZ_REQUIRE(got.size() == want.size(),
                     std::string(during) + ": message " + std::to_string(i) + " has " +
                         std::to_string(got.size()) + " bytes, expected " +
                         std::to_string(want.size()));
        for (size_t b = 0; b < got.size(); ++b)
            FUZZ_REQUIRE((b >= 6 && b < 10) || got[b] == want[b],
                         std::string(during) + ": message " + std::to_string(i) +
                             " differs at byte " + std::to_string(b));
        uint32_t seq = seq_of(got);
        // The unsigned difference allows for wrapping: 0 after 0xffffffff is a step of 1. A
        // repeated number gives 0, and a step back gives 0x80000000 or more unless it is over half
        // the range; both of those fail.
        FUZZ_REQUIRE(!seq_seen || (seq - last_seq >= 1 && seq - last_seq < 0x80000000u),
                     std::string(during) + ": sequence number does not rise");
        last_seq = seq;
        seq_seen = true;
    }
    // Both sides are emptied together, so the next check sees only what was sent after this one.
    expected_messages.clear();
    tp::clear_calls();
}

void check_state(const char *after) {
    bool any_pending = false;
    for (const std::string &name : names()) {
        auto it = model.registrations.find(name);
        bool held = it != model.registrations.end();
        FUZZ_REQUIRE(
            asset_bundle_registered(name.c_str()) == (held ? 1 : 0),
            std::string(after) + ": registered() of \"" + name.substr(0, 20) + "\" is wrong");
        if (held && it->second.state == reg_state::pending) any_pending = true;
    }
    // Holds in one direction only: a pending entry needs the timer, but a timer may stay armed
    // with nothing pending. Timer value 8 belongs to the registration retry and 6 to the check
    // retry.
    FUZZ_REQUIRE(!any_pending || tp::timer_armed_with_value(8),
                 std::string(after) + ": a pending registration without an armed retry");
    FUZZ_REQUIRE(!model.check_pending || tp::timer_armed_with_value(6),
                 std::string(after) + ": a check not taken without an armed retry");
    FUZZ_REQUIRE(tp::allocator_errors().empty(), std::string(after) + ": allocator misuse");
    // Between outermost operations the library may hold no tracked block at all, even with
    // registrations present.
    FUZZ_REQUIRE(tp::live_allocations().empty(),
                 std::string(after) + ": a tracked block left live");
}

const std::string &pick_name(fuzz_script::reader &in) {
    return names()[in.byte() % names().size()];
}

// Used both for reports the client makes and for those the library sends by itself after a
// delivery.
void model_report(const std::string &name, const std::string &version, uint32_t activation) {
    if (activation == ASSET_BUNDLE_ACTIVATED || activation == ASSET_BUNDLE_ACTIVATED_ALT) {
        // A successful activation changes the stored version even if the report is then not sent,
        // so a later retry registers with the new version.
        auto it = model.registrations.find(name);
        if (it != model.registrations.end()) it->second.content_version = version;
    }
    ref::bytes message = ref::head(catalogue::MSG_ACTIVATION_COMPLETE, 0, name);
    ref::put_string(message, version);
    ref::put_enum(message, activation);
    // The outcome is ignored, as a report that was not taken is not sent again.
    send(message);
}

void send_registration(const std::string &name, registration_model &record) {
    ref::bytes message = ref::head(catalogue::MSG_REGISTER, 0, name);
    ref::put_string(message, record.content_version);
    ref::put_uint32(message, record.type_version);
    ref::put_uint32(message, record.opaque_value);
    // Anything but taken leaves the entry to the retry timer. The old state is overwritten, so
    // registering a name again also ends its unregistering state.
    record.state = send(message) == outcome::taken ? reg_state::registered : reg_state::pending;
}

// Declared early because the two depend on each other: do_register passes the callback, and the
// callback runs operations that may register again.
asset_bundle_activation on_new_content(const char *, const char *, const char *, bool, const char *,
                                       void *);

void do_register(fuzz_script::reader &in) {
    const std::string &name = pick_name(in);
    uint8_t flags = in.byte();
    std::string version = in.text(600);
    uint32_t type_version = in.u32();
    uint32_t opaque_value = in.u32();
    void *context = &contexts[in.byte()];
    // Bit 0 of the flags passes a null version, and the remaining bits choose the asset path.
    // Flags 5 give a null version and path index 2, taken modulo the number of paths.
    const char *version_arg = (flags & 1) != 0 ? nullptr : version.c_str();
    const char *asset_path = asset_paths()[(flags >> 1) % asset_paths().size()];
    int result = asset_bundle_register(name.c_str(), asset_path, version_arg, type_version,
                                       opaque_value, on_new_content, context);
    // Registering succeeds even when the message cannot be sent; the entry then stays pending.
    FUZZ_REQUIRE(result == 0, "register gave " + std::to_string(result));
    // Finds or creates the entry, so registering a name twice replaces its values instead of
    // adding a second one.
    registration_model &record = model.registrations[name];
    record.content_version = version_arg != nullptr ? ref::c_text(version) : std::string();
    record.type_version = type_version;
    record.opaque_value = opaque_value;
    record.context = context;
    send_registration(name, record);
}

void do_unregister(fuzz_script::reader &in) {
    const std::string &name = pick_name(in);
    asset_bundle_unregister(name.c_str());
    auto it = model.registrations.find(name);
    // For a name that is not registered no message is expected, and check_sent would report one.
    if (it == model.registrations.end()) return;
    // With no buffer the entry keeps its state, so a pending one is still retried later. A taken
    // message leaves it waiting for the server, and any other outcome removes it at once.
    switch (send(ref::head(catalogue::MSG_UNREGISTER, 0, name))) {
        case outcome::no_buffer: break;
        case outcome::taken: it->second.state = reg_state::unregistering; break;
        default: model.registrations.erase(it);
    }
}

void do_report(fuzz_script::reader &in) {
    uint8_t flags = in.byte();
    const std::string &name = pick_name(in);
    std::string version = in.text(600);
    uint32_t activation = in.u32();
    const char *name_arg = (flags & 1) != 0 ? nullptr : name.c_str();
    const char *version_arg = (flags & 2) != 0 ? nullptr : version.c_str();
    asset_bundle_activation_complete(name_arg, version_arg, activation);
    // With a null name or version the call must have no effect: nothing is sent and no stored
    // version changes.
    if (name_arg != nullptr && version_arg != nullptr)
        model_report(name, ref::c_text(version), activation);
}

void do_check() {
    int result = asset_bundle_check_and_download();
    FUZZ_REQUIRE(result == 0, "check_and_download gave " + std::to_string(result));
    // The call gives 0 even if the message was not taken; check_state then demands an armed retry
    // timer instead.
    model.check_pending =
        send(ref::head(catalogue::MSG_CHECK_AND_DOWNLOAD, 0, "")) != outcome::taken;
}

// Position and value are read for each kind, used or not, so the script stays in step. The message
// is a copy, and a kind that matches none of the tests returns it unchanged.
ref::bytes mutated(ref::bytes message, fuzz_script::reader &in) {
    uint8_t kind = in.byte() % MUTATION_COUNT;
    uint16_t position = in.u16();
    uint8_t value = in.byte();
    // Keeps between 0 bytes and the whole message: for 40 bytes and position 100, 100 % 41 leaves
    // 18.
    if (kind == MUTATE_CUT) message.resize(position % (message.size() + 1));
    if (kind == MUTATE_SET && !message.empty()) message[position % message.size()] = value;
    if (kind == MUTATE_APPEND) message.push_back(value);
    if (kind == MUTATE_PAD) message.insert(message.end(), position % 1100, value);
    return message;
}

void deliver(const ref::bytes &message) {
    delivery now{ref::decode_received(message)};
    // The model expects an incoming message to need a buffer too, unless it is empty; without one
    // the receive callback must give -1.
    bool refused = model.buffers_refused && !message.empty();
    // Noted before the delivery, because the client's callback may itself register or unregister
    // this bundle. The state is not considered, so an entry that is unregistering still gets the
    // callback.
    bool was_registered = now.message.well_formed &&
                          now.message.type == catalogue::MSG_NEW_CONTENT &&
                          model.registrations.count(now.message.bundle_name) != 0;
    delivery *outer = current_delivery;
    current_delivery = &now;
    int64_t result = tp::deliver(message.data(), static_cast<uint32_t>(message.size()));
    current_delivery = outer;
    int64_t expected = refused ? -1 : now.message.result;
    FUZZ_REQUIRE(result == expected, "receive gave " + std::to_string(result) + ", expected " +
                                         std::to_string(expected));
    FUZZ_REQUIRE(now.callback_ran == (!refused && was_registered),
                 now.callback_ran ? "callback ran unexpectedly" : "callback did not run");
    // A refused or malformed message has no further effect: no report is expected and no
    // registration changes.
    if (refused || !now.message.well_formed) return;
    const std::string &name = now.message.bundle_name;
    if (now.message.type == catalogue::MSG_UNREGISTERED) {
        auto it = model.registrations.find(name);
        if (it == model.registrations.end()) return;
        // If the client had asked for it, the server's message completes the removal. Otherwise
        // the client still wants the bundle, so the entry becomes pending and the retry timer
        // registers it again.
        if (it->second.state == reg_state::unregistering)
            model.registrations.erase(it);
        else
            it->second.state = reg_state::pending;
        return;
    }
    // Without a registration nobody can answer, so the library reports NOT_ACTIVATED itself. After
    // a callback its answer is reported at once, except DEFERRED, which sends nothing and leaves
    // the report to a later call.
    if (!was_registered)
        model_report(name, now.message.content_version, ASSET_BUNDLE_NOT_ACTIVATED);
    else if (now.answer != ASSET_BUNDLE_DEFERRED)
        model_report(name, now.message.content_version, now.answer);
}

void do_new_content(fuzz_script::reader &in) {
    const std::string &name = pick_name(in);
    std::string first_path = in.text(1100);
    std::string second_path = in.text(1100);
    bool flag = (in.byte() & 1) != 0;
    std::string version = in.text(1100);
    ref::bytes message = ref::head(catalogue::MSG_NEW_CONTENT, in.u32(), name);
    ref::put_string(message, first_path);
    ref::put_string(message, second_path);
    ref::put_bool(message, flag);
    ref::put_string(message, version);
    // Starting from a built message and changing it in one way gets further into the parser than
    // arbitrary bytes, which OP_RAW covers.
    deliver(mutated(message, in));
}

void do_unregistered(fuzz_script::reader &in) {
    const std::string &name = pick_name(in);
    deliver(mutated(ref::head(catalogue::MSG_UNREGISTERED, in.u32(), name), in));
}

void do_retry_registrations() {
    // A timer that is not armed does not fire, so nothing is expected to be sent.
    if (!tp::fire_timer(8)) return;
    // The messages are expected in the table's order, since check_sent compares them by position.
    // Entries that fail again stay pending, and check_state then requires the timer to be armed
    // once more.
    for (auto &entry : model.registrations)
        if (entry.second.state == reg_state::pending) send_registration(entry.first, entry.second);
}

void do_retry_check() {
    if (!tp::fire_timer(6)) return;
    // The armed timer alone decides that a message is expected, whether or not check_pending was
    // still set.
    model.check_pending =
        send(ref::head(catalogue::MSG_CHECK_AND_DOWNLOAD, 0, "")) != outcome::taken;
}

// No case touches the model, so the checks after the operation also demand that no message was
// sent and no registration changed.
void do_null_arguments(fuzz_script::reader &in) {
    switch (in.byte() % 6) {
        case 0:
            FUZZ_REQUIRE(
                asset_bundle_register(nullptr, nullptr, "1", 1, 1, on_new_content, contexts) == -1,
                "register without a name");
            break;
        case 1:
            FUZZ_REQUIRE(asset_bundle_register("maps", nullptr, "1", 1, 1, nullptr, contexts) == -1,
                         "register without a callback");
            break;
        case 2: asset_bundle_unregister(nullptr); break;
        case 3: FUZZ_REQUIRE(asset_bundle_registered(nullptr) == 0, "registered(null)"); break;
        case 4: asset_bundle_activation_complete(nullptr, "1", 1); break;
        default: asset_bundle_activation_complete("maps", nullptr, 1);
    }
}

// Runs one operation and checks its messages straight away, so a difference is tied to the
// operation that caused it. The client callback calls this again for nested operations.
void run_op(op operation, fuzz_script::reader &in) {
    ++depth;
    switch (operation) {
        case OP_REGISTER: do_register(in); break;
        case OP_UNREGISTER: do_unregister(in); break;
        case OP_REPORT: do_report(in); break;
        case OP_CHECK: do_check(); break;
        case OP_NEW_CONTENT: do_new_content(in); break;
        case OP_UNREGISTERED: do_unregistered(in); break;
        case OP_RAW: deliver(in.bytes(1100)); break;
        case OP_RETRY_REGISTRATIONS: do_retry_registrations(); break;
        case OP_RETRY_CHECK: do_retry_check(); break;
        case OP_SEND_RESULT:
            // Model and platform must be given the same value together, or send would predict
            // another outcome than the library meets.
            model.send_result = send_results()[in.byte() % send_results().size()];
            tp::set_send_result(model.send_result);
            break;
        case OP_BUFFERS:
            model.buffers_refused = (in.byte() & 1) != 0;
            // The refusal lasts until a later operation lifts it, and it hits outgoing messages as
            // well as incoming ones.
            tp::fail_dcalloc_always(model.buffers_refused);
            break;
        case OP_NULL_ARGUMENTS: do_null_arguments(in); break;
        default: break;
    }
    --depth;
    check_sent("operation");
    // Inside a callback only the messages are checked; the state is checked
    // once the delivery is over.
    if (depth == 0) check_state("operation");
}

asset_bundle_activation on_new_content(const char *bundle_name, const char *first_path,
                                       const char *second_path, bool flag,
                                       const char *content_version, void *user_context) {
    delivery *now = current_delivery;
    // One delivery may run the callback once at most, and only while deliver is waiting for it.
    FUZZ_REQUIRE(now != nullptr && !now->callback_ran, "callback outside a delivery, or twice");
    now->callback_ran = true;
    const ref::received &m = now->message;
    FUZZ_REQUIRE(m.bundle_name == bundle_name, "callback: bundle name");
    FUZZ_REQUIRE(m.first_path == first_path, "callback: first path");
    FUZZ_REQUIRE(m.second_path == second_path, "callback: second path");
    FUZZ_REQUIRE(m.flag == flag, "callback: flag");
    FUZZ_REQUIRE(m.content_version == content_version, "callback: content version");
    // No nested operation of this delivery has run yet, so the entry deliver saw must still be
    // there, with the context given last.
    auto it = model.registrations.find(m.bundle_name);
    FUZZ_REQUIRE(it != model.registrations.end() && it->second.context == user_context,
                 "callback: not the latest registration's context");
    // Nothing may have been sent between the start of the delivery and this point. Checking here
    // keeps such a message from being blamed on the first nested operation.
    check_sent("before the callback");
    const std::vector<op> &allowed = nested_ops();
    // Zero to three operations run inside the callback, drawn from the same script as the outer
    // ones, so they use up bytes the outer loop would otherwise read.
    for (int n = script->byte() % 4; n > 0; --n)
        run_op(allowed[script->byte() % allowed.size()], *script);
    // Stored as well as returned, because deliver predicts the library's report from it after the
    // callback has ended.
    now->answer = callback_answers()[script->byte() % callback_answers().size()];
    return now->answer;
}

// Back to an empty table with idle timers and a working IPC layer.
void reset() {
    // Must come first: without buffers the unregister calls below would leave their entries in
    // place.
    tp::fail_dcalloc_always(false);
    if (!tp::receive_callback_installed()) asset_bundle_check_and_download();
    // A refused unregister message makes the library drop the entry at once; had it been taken,
    // the entry would wait for a confirmation from the server.
    tp::set_send_result(-1);
    for (const std::string &name : names()) asset_bundle_unregister(name.c_str());
    // The IPC layer accepts again before the timers fire, so a check sent by its retry is taken
    // and does not arm the timer anew.
    tp::set_send_result(0);
    tp::fire_timer(8);
    tp::fire_timer(6);
    tp::clear_calls();
    model = library_model();
    expected_messages.clear();
    FUZZ_REQUIRE(tp::armed_timers().empty(), "reset: a timer stays armed");
    // Against the fresh model this requires every name to be unregistered and no tracked block to
    // be live.
    check_state("reset");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reset();
    endpoint_checked = false;
    fuzz_script::reader in(data, size);
    // The pointer lets the callback read the local reader; it is cleared again before that reader
    // goes out of scope.
    script = &in;
    while (!in.done()) run_op(static_cast<op>(in.byte() % OP_COUNT), in);
    script = nullptr;
    // Everything the input made is freed again before it ends, so that
    // libFuzzer's leak detection has nothing to look into.
    reset();
    return 0;
}
