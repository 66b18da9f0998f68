// The durable device id as the actor of this device's edits: a note update
// and a live session both author under it, person-auth.json's id included.
#include <gtest/gtest.h>

#include "kelo/hex.hpp"
#include "live_fixture.hpp"
#include "plugins/notes/note_commands.hpp"

namespace sync_device_actor_test {

namespace {

using namespace live_fixture;
namespace nc = kelo_core::plugins::notes::commands;

const std::string kDevice = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

TEST(DeviceActor, NoteUpdatesAndLiveSessionsAuthorAsTheDurableDevice) {
  for (const bool from_sync_state : {true, false}) {
    SCOPED_TRACE(from_sync_state ? "sync-state.json" : "person-auth.json");
    LiveVault v;
    const auto cfg = v.dir.path() / "cfg";
    v.host.set_app_config_dir(cfg);
    testkit::put_file(cfg / "person-auth.json",
                      "{\"person_id_hex\":\"p\",\"device_id_hex\":\"" + kDevice + "\",\"token_hex\":\"\"}");
    if (from_sync_state)  // the vault's own id wins
      testkit::put_file(v.root / "sync-state.json", "{\"device_id_hex\":\"" + kelo::hex::encode_lower(filled(0x77)) + "\"}");
    const std::string want = from_sync_state ? kelo::hex::encode_lower(filled(0x77)) : kDevice;

    v.put_note(kNoteA, "text\n");
    ASSERT_TRUE(nc::note_update_from_host(v.rt, v.host, v.state, v.hooks, v.io, &v.registry, kNoteA.to_string(),
                                          "edited\n", std::nullopt));
    const std::string raw = testkit::read_text(v.path_of(kNoteA));
    auto history = cn::crdt_note_history(Bytes(raw.begin(), raw.end()), v.ctx(kNoteA));
    ASSERT_TRUE(history);
    ASSERT_FALSE(history->empty());
    EXPECT_EQ(history->back().actor_hex.substr(0, 32), want);

    ASSERT_TRUE(v.open(kNoteA));
    auto actor = v.registry.with_note_mut(kNoteA.to_string(), [](live::LiveSession& s) { return s.actor_id(); });
    ASSERT_TRUE(actor);
    EXPECT_EQ(kelo::hex::encode_lower(*actor), want);
  }
}

// A vault this device never enrolled: every note it creates or edits, and
// every live session, has the one author kept in sync-state.json, not a
// fresh random one each time.
TEST(DeviceActor, AnUnenrolledVaultAuthorsUnderOneLastingWriterId) {
  LiveVault v;
  v.host.set_app_config_dir(v.dir.path() / "cfg");
  const auto author_of = [&](const NoteId& n) {
    const std::string raw = testkit::read_text(v.path_of(n));
    auto history = cn::crdt_note_history(Bytes(raw.begin(), raw.end()), v.ctx(n));
    return history && !history->empty() ? history->back().actor_hex.substr(0, 32) : std::string("<none>");
  };

  testkit::put_file(v.root / "vault.meta", "NTV8");  // the magic alone: new notes are CRDT notes
  auto created = nc::note_create_from_host(v.rt, "new\n", v.host, v.state, v.hooks, v.io);
  ASSERT_TRUE(created);
  const auto made = NoteId::parse(*created);
  ASSERT_TRUE(made);
  const std::string writer = author_of(*made);
  ASSERT_EQ(writer.size(), 32u);

  v.put_note(kNoteA, "text\n");
  for (const char* text : {"edited\n", "edited again\n"}) {
    ASSERT_TRUE(nc::note_update_from_host(v.rt, v.host, v.state, v.hooks, v.io, &v.registry, kNoteA.to_string(),
                                          text, std::nullopt));
    EXPECT_EQ(author_of(kNoteA), writer) << text;
  }
  ASSERT_TRUE(v.open(kNoteA));
  auto actor = v.registry.with_note_mut(kNoteA.to_string(), [](live::LiveSession& s) { return s.actor_id(); });
  ASSERT_TRUE(actor);
  EXPECT_EQ(kelo::hex::encode_lower(*actor), writer);

  const std::string state = testkit::read_text(v.root / "sync-state.json");
  EXPECT_NE(state.find("\"writer_id_hex\": \"" + writer + "\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"device_id_hex\": null"), std::string::npos) << "a writer id is no enrolment: " << state;
}

}  // namespace

}  // namespace sync_device_actor_test
