// Detached note windows over an app on the headless shell: the note-id rule,
// opening and raising, the geometry a window is restored to, the snapshot,
// and the events a close sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/app_context.hpp"
#include "desktop/headless_shell.hpp"
#include "desktop/plugins/detached_window.hpp"
#include "kelo/runtime/runtime.hpp"
#include "kelo_core/testing/log_capture.hpp"

namespace detached_window_test {

namespace {

using nlohmann::json;
namespace dw = desktop::detached_window;

// Counts the lines that contain every needle, in whatever order. With no needles each line would
// count.
std::size_t lines_with(const kelo_core::testing::LogCapture& log, std::initializer_list<std::string_view> needles) {
  std::size_t n = 0;
  for (const auto& l : *log.lines) {
    bool all = true;
    for (auto needle : needles) all = all && l.find(needle) != std::string::npos;
    // A bool adds as 0 or 1.
    n += all;
  }
  return n;
}

// Tests reach the plugin in two ways: call() and open() send a command as the web UI would, while
// dw::open with registry_ shows the typed error directly.
class DetachedWindow : public ::testing::Test {
 protected:
  DetachedWindow() {
    auto ctx = desktop::generate_context();
    EXPECT_TRUE(ctx.has_value());
    desktop::AppBuilder builder;
    builder.plugin(dw::init());
    auto built = builder.build(std::move(*ctx), shell_, rt_);
    EXPECT_TRUE(built.has_value());
    app_ = std::move(*built);
    // The plugin manages the registry during the build, so it can be fetched only afterwards.
    // Sharing it lets a test register a label that has no window.
    registry_ = app_->states().get<dw::DetachedWindowRegistry>();
  }
  ~DetachedWindow() override { rt_.shutdown(); }

  // Speaks as the main window from a local page and waits for the answer, so effects can be
  // checked as soon as it returns.
  desktop::IpcAnswer call(std::string command, std::string args = "{}") {
    return desktop::invoke_and_wait(*app_, desktop::IpcCall{"main", "main", desktop::CallOrigin::local_asset(),
                                                            "detached-window", std::move(command), std::move(args)});
  }
  desktop::IpcAnswer open(const json& args) { return call("detached_window_open", args.dump()); }

  // The events of one name, their payloads in order.
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : shell_.events())
      if (e.event == event) out.push_back(e.payload_json);
    return out;
  }
  // Leaves out "main", which the app opens by itself, so an empty list means that no note window
  // stands.
  std::vector<std::string> note_windows() const {
    std::vector<std::string> out;
    for (auto& label : shell_.window_labels())
      if (label != "main") out.push_back(label);
    return out;
  }

  // The app is built over the runtime and the shell, so both are declared before it and outlive
  // it.
  kelo::runtime::Runtime rt_{{.workers = 2, .blocking = 1}};
  desktop::HeadlessShell shell_;
  std::unique_ptr<desktop::App> app_;
  std::shared_ptr<dw::DetachedWindowRegistry> registry_;
};

}  // namespace

TEST_F(DetachedWindow, AnInvalidNoteIdOpensNothing) {
  ASSERT_TRUE(registry_);
  // The id becomes part of the window label and stands between quotes in the init script, so an
  // empty id, an underscore, a quote, a non-ASCII letter, a space and a slash are all refused.
  for (const char* id : {"", "a_b", "a\"b", "\xc3\xa9", "a b", "a/b"}) {
    SCOPED_TRACE(id);
    // A new capture for each id, so the count of one belongs to this id alone. It is checked
    // before the second attempt, which goes through the command.
    kelo_core::testing::LogCapture log;
    const auto opened = dw::open(*app_, *registry_, id, std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), dw::DetachedWindowError::InvalidNoteId);
    EXPECT_EQ(lines_with(log, {"WARN", "stage=\"detached_open\"", "error_kind=\"invalid-note-id\""}), 1u);
    // Through the command, the error is a bare string.
    const auto answer = open({{"noteId", id}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, "\"invalid-note-id\"");
  }
  // Checked after both ways of opening have been tried with each id: the refusal comes before a
  // window, a registration or an event is made.
  EXPECT_TRUE(note_windows().empty());
  EXPECT_TRUE(registry_->all_labels().empty());
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(DetachedWindow, OpensAHiddenWindowWithItsScriptThenShowsIt) {
  const auto answer = open({{"noteId", "abc-123"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  const auto window = shell_.find_window("note-abc-123");
  ASSERT_TRUE(window);
  // `visible` is how the window stands now, while `config.visible` is what it was created with.
  // Only the two together show that it was made hidden and shown later.
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->config.visible);  // created hidden
  EXPECT_EQ(window->config.page, "index.html");
  EXPECT_EQ(window->config.title, "Kelo");
  EXPECT_EQ(window->config.init_script,
            "window.__KELO_DETACHED__ = true; window.__KELO_DETACHED_NOTE_ID__ = \"abc-123\";");
  EXPECT_EQ(registry_->label_for_note("abc-123"), "note-abc-123");
  EXPECT_EQ(payloads("detached://opened"), std::vector<std::string>{"\"abc-123\""});
  // No geometry: the shell's defaults, nothing set.
  EXPECT_EQ(shell_.window_calls(), std::vector<std::string>{"show note-abc-123"});
}

TEST_F(DetachedWindow, ASecondOpenRaisesTheWindowItHas) {
  ASSERT_TRUE(open({{"noteId", "n1"}}).ok);
  shell_.clear_window_calls();
  const auto again = open({{"noteId", "n1"}});
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(note_windows(), std::vector<std::string>{"note-n1"});
  // The existing window is brought forward by a single "present" call; nothing is created or shown
  // a second time.
  EXPECT_EQ(shell_.window_calls(), std::vector<std::string>{"present note-n1"});
  // "opened" is sent for the raise too, so the web UI gets an answer to each request.
  EXPECT_EQ(payloads("detached://opened"), (std::vector<std::string>{"\"n1\"", "\"n1\""}));

  // Registered, its window gone, its destroyed event not yet handled: the
  // web UI hears "opened" and nothing is created.
  registry_->register_window("note-gone", "gone");
  shell_.clear_window_calls();
  ASSERT_TRUE(open({{"noteId", "gone"}}).ok);
  EXPECT_FALSE(shell_.find_window("note-gone"));
  EXPECT_TRUE(shell_.window_calls().empty());
  EXPECT_EQ(payloads("detached://opened").back(), "\"gone\"");
}

TEST_F(DetachedWindow, TheGeometryIsTruncatedAndClampedToTheFrame) {
  // Fractions are cut toward zero and the rest is held to the range of the type: -50.7 becomes
  // -50, 1e12 stops at 2147483647, a width of -3 becomes 0 and 5e9 stops at 4294967295. Row "b"
  // shows that an extra key is ignored.
  struct Row {
    const char* note;
    const char* geometry;
    desktop::WindowPosition position;
    desktop::WindowSize size;
  } rows[] = {
      {"a", R"({"x":-50.7,"y":1e12,"width":-3,"height":400})", {-50, 2147483647}, {0, 400}},
      {"b", R"({"x":10,"y":20,"width":800,"height":600,"extra":true})", {10, 20}, {800, 600}},
      {"c", "[10,20,800,600]", {10, 20}, {800, 600}},
      {"d", R"({"x":-1e300,"y":0.99,"width":5e9,"height":1.9})", {-2147483647 - 1, 0}, {4294967295u, 1}},
  };
  // Each row has a note of its own, because opening a note that already has a window only raises
  // it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.geometry);
    const auto answer = open({{"noteId", row.note}, {"geometry", json::parse(row.geometry)}});
    ASSERT_TRUE(answer.ok) << answer.json;
    const std::string label = std::string("note-") + row.note;
    EXPECT_EQ(shell_.window_position(label).value(), row.position);
    EXPECT_EQ(shell_.window_size(label).value(), row.size);
  }
  // The array form takes its values in the order x, y, width, height and means the same as the
  // object.
  EXPECT_EQ(dw::read_geometry(json::parse("[10,20,800,600]")),
            dw::read_geometry(json::parse(R"({"x":10,"y":20,"width":800,"height":600})")));
}

TEST_F(DetachedWindow, AnIllShapedGeometryIsRefusedBeforeTheCommand) {
  // A missing field, a null, a string, an array of three or five values and a bare scalar are each
  // refused; none is filled in with a default.
  for (const char* geometry : {R"({"x":1,"y":2,"width":3})", R"({"x":1,"y":2,"width":3,"height":null})",
                               R"({"x":"1","y":2,"width":3,"height":4})", "[1,2,3]", "[1,2,3,4,5]", "[1,2,3,null]",
                               "\"10,20\"", "7"}) {
    SCOPED_TRACE(geometry);
    const auto answer = open({{"noteId", "n1"}, {"geometry", json::parse(geometry)}});
    // A bad argument is answered with an object that names the argument, while the command's own
    // errors are bare strings such as "invalid-note-id".
    const auto j = json::parse(answer.json);
    EXPECT_EQ(j.value("kind", ""), "InvalidArgs") << answer.json;
    EXPECT_EQ(j.value("detail", ""), "geometry");
  }
  EXPECT_EQ(json::parse(open(json::object()).json).value("detail", ""), "noteId");
  // "n1" was tried with each bad geometry, and no window came of it.
  EXPECT_TRUE(note_windows().empty());
  // A null geometry is none.
  EXPECT_TRUE(open({{"noteId", "n1"}, {"geometry", nullptr}}).ok);
}

TEST_F(DetachedWindow, TheSnapshotListsTheWindowsThatStand) {
  EXPECT_EQ(call("detached_window_snapshot").json, "[]");
  // The snapshot reports where the window stands, not what was asked for: -50.7 comes back as
  // -50.0 and 640.2 as 640.0.
  ASSERT_TRUE(open({{"noteId", "n1"}, {"geometry", {-50.7, 30, 640.2, 480}}}).ok);
  ASSERT_TRUE(open({{"noteId", "n2"}, {"geometry", {0, 0, 300, 200}}}).ok);
  registry_->register_window("note-closed", "closed");  // its window is gone
  const auto snap = call("detached_window_snapshot");
  ASSERT_TRUE(snap.ok);
  EXPECT_EQ(snap.json,
            R"([{"noteId":"n1","geometry":{"x":-50.0,"y":30.0,"width":640.0,"height":480.0}},)"
            R"({"noteId":"n2","geometry":{"x":0.0,"y":0.0,"width":300.0,"height":200.0}}])");
  // JSON has no NaN, so such a value is written as null and the text stays readable to a parser.
  EXPECT_EQ(dw::snapshot_json({{"n", {std::nan(""), 1, 2, 3}}}),
            R"([{"noteId":"n","geometry":{"x":null,"y":1.0,"width":2.0,"height":3.0}}])");
}

TEST_F(DetachedWindow, AWindowThatCannotBeShownIsDestroyed) {
  shell_.set_show_failing(true);
  kelo_core::testing::LogCapture log;
  // The failure comes after the window was created and registered, so the opening has to be
  // undone: the window is destroyed and the label is dropped.
  const auto opened = dw::open(*app_, *registry_, "n1", std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), dw::DetachedWindowError::WindowShowFailed);
  EXPECT_EQ(lines_with(log, {"ERROR", "stage=\"detached_open\"", "error_kind=\"window-show-failed\""}), 1u);
  EXPECT_TRUE(note_windows().empty());
  EXPECT_TRUE(registry_->all_labels().empty());
  EXPECT_TRUE(payloads("detached://opened").empty());
  // The web UI hears "closed" for a note it never heard "opened" for, because the notice comes
  // from the destroyed window.
  EXPECT_EQ(payloads("detached://closed"), std::vector<std::string>{"\"n1\""});
  EXPECT_EQ(open({{"noteId", "n2"}}).json, "\"window-show-failed\"");

  // The label is taken by a window the registry does not hold.
  shell_.set_show_failing(false);
  // Made through the shell directly, so the registry does not know it. The open then tries to
  // create a window and fails on the label that is already in use.
  ASSERT_TRUE(shell_.create_window({.label = "note-taken"}));
  EXPECT_EQ(open({{"noteId", "taken"}}).json, "\"window-create-failed\"");
  // A failed creation leaves no registration behind that would make a later open believe the
  // window exists.
  EXPECT_TRUE(registry_->all_labels().empty());
}

TEST_F(DetachedWindow, AClosedWindowLeavesTheRegistryAndIsAnnounced) {
  ASSERT_TRUE(open({{"noteId", "n1"}}).ok);
  kelo_core::testing::LogCapture log;
  // The window goes without a call to the plugin. The registry is cleaned and "closed" is sent in
  // answer to the shell's own event.
  ASSERT_TRUE(shell_.destroy_window("note-n1"));
  EXPECT_TRUE(registry_->all_labels().empty());
  EXPECT_EQ(payloads("detached://closed"), std::vector<std::string>{"\"n1\""});
  EXPECT_EQ(lines_with(log, {"INFO", "event=\"detached_window_closed\""}), 1u);
  // Opened anew, it is a new window.
  ASSERT_TRUE(open({{"noteId", "n1"}}).ok);
  // The first label was fully released; a stale entry would have made this open send "opened"
  // without creating a window.
  EXPECT_EQ(note_windows(), std::vector<std::string>{"note-n1"});
}

}  // namespace detached_window_test
