// Writes the seed corpora under fuzz/corpus/<target>/ from the library's own encoders and the committed
// media fixtures. Run from scripts/fuzz --seeds (or by hand with the corpus folder as argument); the
// output is committed. Seeds are kept few and small: the fuzzer finds the rest.

#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/account/AccountRecords.hpp"
#include "core/account/EmailApproval.hpp"
#include "core/account/EmailApprovalProof.hpp"
#include "core/account/EmailApprovalRequest.hpp"
#include "core/account/HostCard.hpp"
#include "core/connection/DirectPath.hpp"
#include "core/connection/E2E.hpp"
#include "core/connection/HpkeInfo.hpp"
#include "core/connection/Messages.hpp"
#include "core/connection/PairingProof.hpp"
#include "core/connection/Relay.hpp"
#include "core/files/FileTransfer.hpp"
#include "core/media/AudioMessage.hpp"
#include "core/trust/AddedDevices.hpp"
#include "core/trust/AuthorizedViewer.hpp"
#include "core/trust/ConnectionPIN.hpp"
#include "core/trust/GrantMessage.hpp"
#include "core/trust/Invitation.hpp"
#include "core/trust/KnownHost.hpp"
#include "core/trust/PINLockout.hpp"
#include "core/trust/PINVerifier.hpp"
#include "core/trust/PairingLink.hpp"
#include "support/FixedIdentities.hpp"
#include "support/FuzzStream.hpp"
#include "support/MediaFixtures.hpp"

using namespace kelpo;
namespace fs = std::filesystem;

namespace {

// The corpus folder. main sets it before it calls the first seed function, since seed() builds
// each path from it.
fs::path root;

// Creates the target's folder on demand and replaces a seed of the same name. Seeds that were
// renamed or dropped stay on disk. A failed write throws, and as main catches nothing, the run
// ends there with the earlier seeds already written.
void seed(const std::string& target, const std::string& name, ByteView bytes) {
    fs::create_directories(root / target);
    fuzz::writeFile(root / target / name, bytes);
}
void seed(const std::string& target, const std::string& name, const std::string& text) {
    seed(target, name, bytesOf(text));
}
/// A selector byte in front of the bytes.
Bytes with(uint8_t first, ByteView rest) {
    // For example, with(7, {1, 2}) gives the bytes 7, 1, 2.
    Bytes out{first};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}
// A framed message is one type byte, four length bytes and then the payload, hence the 5. The
// result is a view into `frame`, so a temporary frame may only be used within the same expression,
// as in with(0, payloadOf(...)), which copies the bytes.
ByteView payloadOf(const Bytes& frame) { return ByteView(frame).subspan(5); }
// Splits a framed message back into its type and an owned copy of the payload. The length field is
// dropped unchecked, so the input must be one complete frame of at least five bytes.
Frame frameOf(const Bytes& framed) { return Frame{framed[0], Bytes(framed.begin() + 5, framed.end())}; }
Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A fixed moment instead of the current time, so the dates written into the committed seeds don't
// change from run to run.
const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000));

void frames() {
    // Three frames of different shape: a short one, one of 300 bytes, whose length no longer fits
    // in a single byte, and an empty one. The first three seeds differ only in the selector byte
    // in front of this stream.
    const Bytes stream = cat({frameMessage(1, Bytes{1, 2, 3}), frameMessage(53, Bytes(300, 9)), frameMessage(2, {})});
    seed("frames", "whole", with(0, stream));
    seed("frames", "bytewise", with(1, stream));
    seed("frames", "chunks-7", with(7, stream));
    // A valid frame comes first, then a bare header of type 5 whose length bytes 1, 0, 0, 1
    // announce 16,777,217 bytes that never follow.
    seed("frames", "too-large", with(0, cat({frameMessage(1, Bytes{1}), Bytes{5, 1, 0, 0, 1}})));
}

void innerMessages() {
    const std::vector<std::pair<std::string, Bytes>> events = {
        {"mouse-move", InputEvent{MouseMove{0.25f, 0.75f}}.encoded()},
        {"mouse-button", InputEvent{MouseButton{1, true, 0.5f, 0.5f, 2}}.encoded()},
        {"key", InputEvent{Key{36, true, 0x100000}}.encoded()},
        {"scroll", InputEvent{Scroll{-3.5f, 120.0f}}.encoded()},
        {"text", InputEvent{Text{"h\xc3\xa9llo"}}.encoded()},
        {"format", VideoMessage::format({Bytes{0x67, 1, 2}, Bytes{0x68, 3}}, VideoCodec::h264)},
        {"frame", VideoMessage::frame(true, 123456, Bytes{0, 0, 0, 2, 0x65, 0x88})},
        {"clipboard", *ClipboardMessage::encode("copied text")},
        {"host-status", HostStatus{HostStatus::locked}.message()},
        {"capabilities", VideoMessage::capabilities({VideoCodec::hevc, VideoCodec::h264})},
    };
    // The selector is the message's own type byte and the length field is left out: a frame of
    // type t with payload p becomes t followed by p.
    for (const auto& [name, frame] : events) seed("inner_messages", name, with(frame[0], payloadOf(frame)));
}

// Has to stay equal to requestID in relay_messages.cpp, or the outcomes seeded below would name a
// request that target doesn't ask about.
const Bytes requestID(16, 0x42);

Bytes inviteRequest() {
    const auto& host = fuzz::hostIdentity();
    const auto& viewer = fuzz::viewerIdentity();
    // Sealed by the viewer for the host's agreement key and fingerprint, over the same 16 bytes
    // that trustFiles() passes to Invitation::make for its newer invitation. Both identities are
    // fixed, so a target that uses hostIdentity() holds the matching private key.
    const Bytes proof = PairingProof::seal(Bytes(16, 7), "Laptop", viewer, host.agreementPublicKey(), host.fingerprint());
    // The order is the wire layout: a 16-byte ID, the signing key, the agreement key, and the
    // proof as the rest. The relay_messages target checks the first three lengths as 16, 65 and
    // 65.
    return cat({Bytes(16, 0x33), viewer.signingPublicKey(), viewer.agreementPublicKey(), proof});
}

void relayMessages() {
    ByteWriter refused;
    // The body of an outcome is the request ID and one byte, 0 for refused or 1 for recorded; the
    // refusal adds its reason as plain text up to the end of the payload.
    refused.bytes(requestID).u8(0).bytes(bytesOf("no such host"));
    ByteWriter recorded;
    recorded.bytes(requestID).u8(1);
    seed("relay_messages", "viewer-login",
         cat({frameMessage(RelayMessage::challenge, Bytes(32, 1)), frameMessage(RelayMessage::authOK, Bytes{0, 0, 0, 3}),
              frameMessage(RelayMessage::sessionReady, {}), frameMessage(RelayMessage::pairResult, Bytes{1}),
              frameMessage(RelayMessage::presence, Bytes{1, 2, 0})}));
    seed("relay_messages", "refusal", frameMessage(RelayMessage::error, bytesOf("unknown host")));
    seed("relay_messages", "host-outcomes",
         cat({frameMessage(RelayMessage::ping, {}), frameMessage(RelayMessage::pairOutcome, refused.data),
              frameMessage(RelayMessage::pairOutcome, recorded.data)}));
    // The same request goes to two targets: framed for the relay stream, and bare for the target
    // that decodes the payload alone.
    seed("relay_messages", "invite-request", frameMessage(RelayMessage::inviteRequest, inviteRequest()));
    seed("invite_request", "sealed-proof", inviteRequest());
}

void directPath() {
    DirectPathOptions options;
    // Fixed addresses replace the machine's own, so the committed candidates don't reveal or
    // depend on the network where the seeds were made.
    options.localAddresses = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.7"}; };
    options.bindAddress = "127.0.0.1";
    // Keeps the run from waiting noticeably for an answer.
    options.reflexiveWait = std::chrono::milliseconds(1);
    options.reflexivePort = 9;
    const auto path = DirectPath::create("127.0.0.1", options);
    seed("direct_path", "candidates", with(0, payloadOf(path->message())));
    ByteWriter answer;
    // Put together field by field, 23 bytes in all: the four-character tag, 12 equal bytes, the
    // byte 4, the 16-bit number 40001 and four address bytes.
    answer.bytes(bytesOf("KP1!")).bytes(Bytes(12, 0x5a)).u8(4).u16(40001).bytes(Bytes{203, 0, 113, 9});
    seed("direct_path", "reflexive-answer", with(1, answer.data));
}

PairingLink link() {
    // The lengths are those the pairing_link target insists on: a 32-byte fingerprint, a 65-byte
    // agreement key and a 16-byte code. The host name holds a space and a character outside ASCII,
    // which the URL writer has to carry through.
    return PairingLink{RelayEndpoint("relay.example.net", 8443, base64(Bytes(32, 1))), Bytes(32, 2),
                       fuzz::hostIdentity().agreementPublicKey(), Bytes(16, 4), "Studio Mac \xe2\x80\x94 2"};
}

void trustFiles() {
    seed("pairing_link", "link", link().url());
    PairingLink plain = link();
    plain.relay.port = 443;
    plain.hostName = "host";
    seed("pairing_link", "default-port", plain.url());

    KnownHost host = KnownHost::fromLink(link());
    // Set by hand so that the seed holds the fixed time.
    host.paired = when;
    KnownHost email = host;
    email.name = "Office";
    // A different fingerprint makes this a second host and not a duplicate of the first, from
    // which the rest was copied.
    email.hostFingerprint = Bytes(32, 9);
    email.addedByEmail = true;
    email.emailPINConfirmed = false;
    seed("hosts_file", "two-hosts", nlohmann::json(KnownHost::List{host, email}).dump(2));
    // Written as text to get a date form of its own: a quarter second and a +01:00 offset, so
    // 09:15 here is 08:15 UTC. The two email members are left out as well.
    seed("hosts_file", "fraction-and-offset",
         R"([{"hostAgreementKey":")" + base64(host.hostAgreementKey) + R"(","hostFingerprint":")" +
             base64(host.hostFingerprint) +
             R"(","name":"Mac","paired":"2025-01-31T09:15:00.250+01:00","relay":{"host":"r","pin":"p","port":1}}])");

    AuthorizedViewer paired("Laptop", Bytes(65, 4), Bytes(32, 5));
    paired.paired = when;
    // The last argument repeats the 32 bytes given for "Laptop", so this entry points to the
    // viewer before it in the list.
    AuthorizedViewer vouched("Phone", Bytes(65, 6), Bytes(32, 7), Bytes(32, 5));
    vouched.paired = when + std::chrono::hours(1);
    AuthorizedViewer invited = AuthorizedViewer::invitedName("Guest", Bytes(65, 8), Bytes(32, 9));
    invited.paired = when;
    seed("authorized_viewers_file", "three-viewers", nlohmann::json(AuthorizedViewer::List{paired, vouched, invited}).dump(2));

    auto open = Invitation::make(when, Bytes(16, 7)).first;
    // Made 30 hours before the other one and with a different code, so the list holds two
    // invitations of different age.
    auto old = Invitation::make(when - std::chrono::hours(30), Bytes(16, 8)).first;
    seed("invitations_file", "two-invitations", nlohmann::json(Invitation::List{open, old}).dump(2));

    fuzz::Scratch scratch;
    // The scratch folder is new and holds no identity yet, so this call has to create the file
    // that the next line copies out.
    DeviceIdentity::loadOrCreate(scratch.path());
    seed("identity_file", "software-keys", test::readFile(scratch.path() / DeviceIdentity::fileName));
    seed("identity_file", "enclave", R"({"kind":"enclave","signing":"AAAA","agreement":"AAAA"})");

    Bytes lockout;
    // The write callback keeps the bytes in `lockout` and leaves the path alone. The failed check
    // below is what triggers the write, so it must run before the seed is stored.
    PINLockout counter(scratch.path() / "lockout.json",
                       [&](ByteView bytes, const fs::path&) { lockout.assign(bytes.begin(), bytes.end()); },
                       [] { return when; });
    counter.check("k", [] { return false; });
    seed("pin_lockout_file", "one-failure", lockout);
    // One entry with a lock time that has a fraction, and one without any lock time. The
    // pin_lockout_file target asks for "k", so the locked entry is the one it reads.
    seed("pin_lockout_file", "locked", R"({"k":{"failures":5,"lockedUntil":782000000.5},"other":{"failures":1}})");

    seed("account_file", "session", nlohmann::json(AccountSession{"ana@example.com", "token-1"}).dump());

    // Used twice below: wrapped in a "requests" list and as an answer of its own.
    const std::string request = R"({"id":"r1","status":"pending","host_fingerprint":")" + hex(Bytes(32, 7)) +
                                R"(","host_name":"Studio","requester_name":"Laptop","commitment":"AAAA"})";
    // The two computers differ in each optional part: one has approval switched on with an end
    // time, the other has null, no end time and a fingerprint of a single byte.
    seed("account_answers", "computers",
         R"({"computers":[{"name":"Studio","fingerprint":")" + hex(Bytes(32, 7)) +
             R"(","online":true,"email_approval":true,"email_approval_until":"2026-12-31T23:00:00Z"},)"
             R"({"name":"Den","fingerprint":"00","online":false,"email_approval":null}]})");
    seed("account_answers", "requests", R"({"requests":[)" + request + "]}");
    seed("account_answers", "request", request);
    seed("account_answers", "failure", R"({"error":"Wrong code.","attempts_left":2})");
    seed("account_answers", "empty-error", R"({"error":"","":"\r.",".o":3})");
    seed("account_answers", "invisible-texts",
         R"({"message":"\u200b\ufeff\u2060\u00ad","error":"\u0000\u001b\u3164","attempts_left":1})");
    seed("account_answers", "session", R"({"email":"ana@example.com","token":"t"})");
    seed("seen_approvals_file", "two",
         R"([{"nonce":"00112233445566778899aabbccddeeff","expires":"2026-12-17T10:00:00Z"},)"
         R"({"nonce":"ffeeddccbbaa99887766554433221100","expires":"2026-12-17T10:05:00.5Z"}])");
    // A request body valid for 300 seconds, from 1,760,000,000 to 1,760,000,300. Its nonce is the
    // hex form of the 16 bytes that the proof below is sealed over, so the two belong together.
    const nlohmann::json body{{"v", 1},
                              {"purpose", std::string(EmailApproval::purpose)},
                              {"host", hex(Bytes(32, 7))},
                              {"signing_key", base64(fuzz::viewerIdentity().signingPublicKey())},
                              {"agreement_key", base64(fuzz::viewerIdentity().agreementPublicKey())},
                              {"device", "Laptop"},
                              {"iat", 1'760'000'000},
                              {"exp", 1'760'000'300},
                              {"nonce", hex(Bytes(16, 9))}};
    // Two base64url parts joined by a dot: the canonical JSON, and 64 zero bytes in the place of
    // the signature. The seed has the shape of a signed approval without a real signature.
    seed("email_approval", "unsigned",
         base64URL(*EmailApproval::canonicalJSON(body)) + "." + base64URL(Bytes(64, 0)));
    const auto& emailHost = fuzz::hostIdentity();
    const Bytes proof = EmailApprovalProof::seal(Bytes(16, 9), fuzz::viewerIdentity(), emailHost.agreementPublicKey(),
                                                 emailHost.fingerprint());
    seed("email_approval_proof", "sealed", proof);
    seed("email_approval_request", "with-proof",
         EmailApprovalRequest{Bytes(16, 1), fuzz::viewerIdentity().signingPublicKey(),
                              base64URL(*EmailApproval::canonicalJSON(body)) + "." + base64URL(Bytes(64, 0)), proof}
             .payload());
    seed("email_approval_request", "no-proof",
         EmailApprovalRequest{Bytes(16, 2), fuzz::viewerIdentity().signingPublicKey(), "{}", {}}.payload());
    // Both public keys, then a signature made with the same host's signing key over its
    // fingerprint and agreement key, so the card is consistent in itself.
    seed("host_card", "signed",
         cat({emailHost.signingPublicKey(), emailHost.agreementPublicKey(),
              emailHost.sign(HostCard::message(emailHost.fingerprint(), emailHost.agreementPublicKey()))}));

    // Ten iterations stay below the limit of 64 in the pin_verifier_json target, so that target
    // goes on to derive the hash, and it tries this same PIN.
    nlohmann::ordered_json verifier = PINVerifier::make("123456", 10);
    seed("pin_verifier_json", "ten-iterations", verifier.dump());
}

void trustMessages() {
    // The selectors 0 to 4 in this function tell the message kinds apart; both PIN results share
    // 1.
    seed("trust_messages", "pin-answer", with(0, payloadOf(ConnectionPIN::encodeAnswer(" 123456\n"))));
    seed("trust_messages", "pin-result", with(1, payloadOf(ConnectionPIN::encodeResult(false, 3, 0))));
    seed("trust_messages", "pin-locked", with(1, payloadOf(ConnectionPIN::encodeResult(false, 0, 900))));
    const std::vector<AddedDevices::Entry> entries{
        {AddedDevices::Method::invitation, std::chrono::sys_seconds(std::chrono::seconds(1'760'000'000)), Bytes(6, 1), "Laptop"},
        {AddedDevices::Method::emailCode, std::chrono::sys_seconds(std::chrono::seconds(1'750'000'000)), Bytes(6, 2), "Phone"}};
    seed("trust_messages", "added-devices", with(2, payloadOf(AddedDevices::encode(entries))));
    const auto& viewer = fuzz::viewerIdentity();
    const GrantMessage grant{viewer.signingPublicKey(), viewer.agreementPublicKey(), "Laptop"};
    seed("trust_messages", "grant", with(3, payloadOf(grant.encoded())));
    seed("trust_messages", "grant-result", with(4, payloadOf(GrantMessage::encodeResult(false, "no PIN"))));
}

void handshake() {
    const auto& host = fuzz::hostIdentity();
    const auto& viewer = fuzz::viewerIdentity();
    const Bytes nonce(32, 0x21);
    // One HPKE sender for each direction, each with its own info label. A receiver must build the
    // same label and nonces, or the sealed record doesn't open.
    auto toViewer = host.hpkeSender(viewer.agreementPublicKey(), hpkeInfo("KP1 h2v", nonce, nonce));
    auto toHost = viewer.hpkeSender(host.agreementPublicKey(), hpkeInfo("KP1 v2h", nonce, nonce));
    // What a viewer receives: the host's nonce with the encapsulated key, then the first record
    // sealed under it. The hello has to come first, because the record can't be opened without
    // that key.
    seed("e2e_handshake", "viewer-side",
         with(0, cat({frameMessage(E2E::helloHost, cat({nonce, toViewer.encapsulatedKey()})),
                      frameMessage(E2E::sealed, toViewer.seal(bytesOf("record")))})));
    // What a host receives takes one frame more: the viewer's hello carries its agreement key, and
    // the encapsulated key follows separately before the sealed record.
    seed("e2e_handshake", "host-side",
         with(1, cat({frameMessage(E2E::helloViewer, cat({nonce, viewer.agreementPublicKey()})),
                      frameMessage(E2E::finishViewer, toHost.encapsulatedKey()),
                      frameMessage(E2E::sealed, toHost.seal(bytesOf("record")))})));
    seed("e2e_handshake", "refused", with(0, frameMessage(103, bytesOf("host offline"))));
}

/// The frames a real channel sends: a file, a listing request, a download request, a clipboard batch,
/// and the listing another channel answers with.
void fileChannel() {
    fuzz::Scratch scratch;
    const fs::path folder = scratch.path() / "root";
    fs::create_directories(folder / "folder");
    fuzz::writeFile(folder / "note.txt", bytesOf("a few bytes of text"));
    fuzz::writeFile(folder / "folder" / "big.bin", Bytes(70'000, 3));

    std::vector<Frame> sent;
    std::mutex mutex;
    // Builds a channel whose outgoing frames are collected in `out`. The callback keeps a
    // reference, so each vector is declared before its channel and outlives it. `browse` is the
    // folder offered to the other side, or nothing for a channel that only sends.
    auto make = [&](std::optional<fs::path> browse, std::vector<Frame>& out) {
        FileTransfer::Setup setup;
        setup.inbox = scratch.path();
        setup.browseRoot = browse;
        setup.clipboardRoot = scratch.path() / "clip";
        setup.backlog = [] { return int64_t{0}; };
        setup.send = [&out, &mutex](Bytes frame) {
            // Guards the vector in case the channel sends from a thread of its own.
            std::lock_guard lock(mutex);
            out.push_back(frameOf(frame));
        };
        return std::make_shared<FileTransfer>(std::move(setup));
    };
    std::vector<Frame> upload;
    auto viewer = make(std::nullopt, upload);
    viewer->send(folder / "note.txt", std::nullopt, std::nullopt, std::make_pair(0.5, 0.25));
    seed("file_channel", "upload", fuzz::joined(upload));

    std::vector<Frame> clip;
    auto clipper = make(std::nullopt, clip);
    // The same file twice, so the batch contains two items with equal names.
    clipper->sendClipboardFiles({folder / "note.txt", folder / "note.txt"});
    seed("file_channel", "clipboard", fuzz::joined(clip));

    std::vector<Frame> answers;
    auto host = make(folder, answers);
    ByteWriter list;
    // A request body is a 32-bit number followed by the path relative to the shared folder, here 4
    // + 6 = 10 bytes.
    list.u32(1).bytes(bytesOf("folder"));
    host->handle(static_cast<uint8_t>(FileTransfer::Kind::list), list.data);
    ByteWriter get;
    get.u32(2).bytes(bytesOf("note.txt"));
    // Both requests are stored as seeds, but only the listing was handed to the host above, so
    // `answers` isn't filled with a download.
    std::vector<Frame> requests{Frame{static_cast<uint8_t>(FileTransfer::Kind::list), list.data},
                                Frame{static_cast<uint8_t>(FileTransfer::Kind::get), get.data}};
    seed("file_channel", "requests", fuzz::joined(requests));
    // Comes before the lock: the send callback takes the same mutex, which isn't recursive, so a
    // frame sent during the cancel would otherwise deadlock.
    host->cancelAll("done");
    std::lock_guard lock(mutex);
    seed("file_channel", "listing", fuzz::joined(answers));
}

void media() {
    for (bool hevc : {false, true}) {
        const auto stream = test::readAnnexB(test::fixture(hevc ? "video-hevc.hevc" : "video-h264.h264"), hevc);
        const auto codec = hevc ? VideoCodec::hevc : VideoCodec::h264;
        const Bytes format = VideoMessage::format(stream.parameterSets, codec);
        const std::string name = hevc ? "hevc" : "h264";
        seed("video_format", name, with(hevc ? 1 : 0, payloadOf(format)));
        // The stream opens with the format message, as the samples need its parameter sets to be
        // decoded. At most five samples follow, with timestamps 0, 100,000 and so on up to
        // 400,000.
        std::vector<Bytes> parts{format};
        for (size_t i = 0; i < stream.samples.size() && i < 5; ++i) {
            parts.push_back(VideoMessage::frame(stream.keyframes[i], i * 100'000, stream.samples[i]));
        }
        seed("video_samples", name, cat(parts));
    }
    const auto packets = test::readOggOpus(test::fixture("tone-440.opus"));
    Bytes audio = AudioMessage::encodeFormat();
    // At most four packets after the format message, timed at 0, 20,000, 40,000 and 60,000.
    for (size_t i = 0; i < packets.size() && i < 4; ++i) {
        const Bytes packet = AudioMessage::encodePacket(i * 20'000, packets[i]);
        audio.insert(audio.end(), packet.begin(), packet.end());
    }
    seed("audio_messages", "tone", audio);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kelpo_fuzz_seeds <corpus folder>\n";
        return 2;
    }
    root = argv[1];
    frames();
    innerMessages();
    relayMessages();
    directPath();
    trustFiles();
    trustMessages();
    handshake();
    fileChannel();
    media();
    return 0;
}
