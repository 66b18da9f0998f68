// The "chats" plugin: the assistant's saved conversations.
#include <nlohmann/json.hpp>

#include "kelo_core/chats.hpp"
#include "plugins/plugins.hpp"

namespace desktop::plugins {

namespace {

namespace chats = kelo_core::plugins::chats;

// Each row reads its arguments into the closure's captures, and the body later passes them to one
// function of the chats core and turns its result into an answer. The payloads are handed on as
// text, without being parsed here. Commands that change a conversation ask for the hooks as well;
// reading and listing need the state alone.
constexpr CommandRow kChatsRows[] = {
    {"chats_create", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [payload = args.text("firstTurnPayload"), requested = args.optional_text("requestedIdHex"),
               note = args.optional_text("noteId"),
               folder = args.optional_text("folder")](const CallEnv& e, Responder& r) {
         // view_of gives views of the optional strings held by the closure, which therefore has to
         // live until the call returns. An argument that was not sent stays distinct from an empty
         // one.
         answer_json(r, chats::chats_create_from_host(e.env(), payload, view_of(requested), view_of(note),
                                                      view_of(folder)));
       };
     }},
    {"chats_append_turn", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [id = args.text("conversationIdHex"), payload = args.text("turnsPayload")](const CallEnv& e,
                                                                                        Responder& r) {
         answer_null(r, chats::chats_append_turn_from_host(e.env(), id, payload));
       };
     }},
    {"chats_read", Needs::State,
     [](Invocation&, ArgReader& args) -> Body {
       return [id = args.text("conversationIdHex")](const CallEnv& e, Responder& r) {
         answer_json(r, chats::chats_read_from_host(e.env(), id));
       };
     }},
    {"chats_list", Needs::State,
     [](Invocation&, ArgReader&) -> Body {
       return [](const CallEnv& e, Responder& r) {
         // The list has its own serializer, so it goes through answer() with a callback where
         // chats_read can use answer_json.
         answer(r, chats::chats_list_from_host(e.env()),
                [&](const auto& rows) { r.resolve_text(chats::conversation_list_json(rows)); });
       };
     }},
    {"chats_rename", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [id = args.text("conversationIdHex"), title = args.text("newTitle")](const CallEnv& e, Responder& r) {
         answer_null(r, chats::chats_rename_from_host(e.env(), id, title));
       };
     }},
    {"chats_delete", Needs::StateAndHooks,
     [](Invocation&, ArgReader& args) -> Body {
       return [id = args.text("conversationIdHex")](const CallEnv& e, Responder& r) {
         answer_null(r, chats::chats_delete_from_host(e.env(), id));
       };
     }},
};

}  // namespace

// No setup of its own: the table is the whole plugin.
Plugin chats_plugin(Options o) { return table_plugin("chats", std::move(o), kChatsRows); }

}  // namespace desktop::plugins
