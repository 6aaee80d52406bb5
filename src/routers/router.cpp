/*
 * Registers every route on a web::Router in one pass: fixed paths with the methods each accepts,
 * the static directory, then automatic routes under the home, chat, business and admin areas. Most
 * controllers name each action through VELINOR_ACTION. Resource controllers instead register their
 * shared actions through Resource, chosen by the bits of their kResource.actions. /ws and /talk
 * take GET only and mark the methods in kNotGet as not allowed, so those methods answer 405.
 */
#include "routers/router.h"

#include "controllers/admin/authentication_controller.h"
#include "controllers/admin/config_controller.h"
#include "controllers/admin/donate_controller.h"
#include "controllers/admin/notice_controller.h"
#include "controllers/business/chat_controller.h"
#include "controllers/business/knowledgecate_controller.h"
#include "controllers/business/set_controller.h"
#include "controllers/business/statistics_controller.h"
#include "controllers/business/technique_controller.h"
#include "controllers/business/user_controller.h"
#include "controllers/chat/comment_controller.h"
#include "controllers/chat/message_controller.h"
#include "controllers/chat/visitergroup_controller.h"
#include "controllers/home/index_controller.h"
#include "controllers/public_controller.h"
#include "controllers/talk_controller.h"
#include "controllers/ws_controller.h"

namespace routers {
namespace {

using web::http::verb;
namespace c = controllers;

// The method set for routes that take both page loads and form posts.
const std::set<verb> kGetPost{verb::get, verb::post};
// Methods that the GET-only pages answer with 405.
const std::set<verb> kNotGet{verb::post,  verb::put,  verb::delete_,
                             verb::patch, verb::head, verb::options};

// The shared actions a back-office resource declares, at /area/<resource>/<action>.
template <class C>
void Resource(web::Router& r, const std::string& area, const std::string& type) {
  // Each shared action is bound only when its bit is set. With kAdd | kLists, for example, only
  // Add and Lists get routes. The type string names the controller part of each route, and the
  // second string names the action.
  const unsigned has = C::kResource.actions;
  if (has & c::kAdd) r.Auto(area, web::Bind<C, &C::Add>(type, "Add"));
  if (has & c::kEdit) r.Auto(area, web::Bind<C, &C::Edit>(type, "Edit"));
  if (has & c::kDel) r.Auto(area, web::Bind<C, &C::Del>(type, "Del"));
  if (has & c::kLists) r.Auto(area, web::Bind<C, &C::Lists>(type, "Lists"));
  if (has & c::kDetail) r.Auto(area, web::Bind<C, &C::Detail>(type, "Detail"));
}
// #C turns the class name into the type string, so a resource is registered under its class name
// exactly as written. NS::C must have a kResource member.
#define VELINOR_RESOURCE(R, AREA, NS, C) Resource<NS::C>(R, AREA, #C)

}  // namespace

// static_dir is served under /static/. Only the root page asks to run on the I/O thread; no other
// route here passes a Runs value.
void Init(web::Router& r, const std::string& static_dir) {
  // Fixed routes.
  r.Fixed("/", kGetPost, VELINOR_ACTION(c::home, IndexController, Index),
          web::Router::Runs::kOnIoThread);
  r.Fixed("/public/chat", kGetPost, VELINOR_ACTION(c, PublicController, Chat));
  // NotAllowed on the next line makes the kNotGet methods answer 405 on /ws.
  r.Fixed("/ws", {verb::get}, VELINOR_ACTION(c, WsController, Get));
  r.NotAllowed("/ws", kNotGet);
  r.Fixed("/talk", {verb::get}, VELINOR_ACTION(c, TalkController, Get));
  r.NotAllowed("/talk", kNotGet);
  // /manager, /mobile and /register take GET and POST and register no NotAllowed set.
  r.Fixed("/manager", kGetPost, VELINOR_ACTION(c, TalkController, Manager));
  r.Fixed("/mobile", kGetPost, VELINOR_ACTION(c, TalkController, Mobile));
  r.Fixed("/register", kGetPost, VELINOR_ACTION(c, TalkController, Register));
  r.Static("/static/", static_dir);

  // Automatic routes: /area/controller/action.
  r.Auto("home", VELINOR_ACTION(c::home, IndexController, Index));
  // The home area exposes Index both here and at the fixed root path, plus Test.
  r.Auto("home", VELINOR_ACTION(c::home, IndexController, Test));

  // Chat message and comment actions are each listed by name; only the visitor groups go through
  // Resource.
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Getvisiter));
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Getcustomer));
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Sendcustomer));
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Sendvisite));
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, History));
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Read));
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Delmsg));
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Close));
  r.Auto("chat", VELINOR_ACTION(c::chat, CommentController, Pushcomment));
  r.Auto("chat", VELINOR_ACTION(c::chat, CommentController, Comment));
  VELINOR_RESOURCE(r, "chat", c::chat, VisitergroupController);
  // UserController lists its actions by hand, its own Lists among them, rather than through
  // Resource.
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Addbusiness));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Emailcode));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Login));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Logout));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Bindws));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Choosecustomer));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Transonline));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Lists));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Getuserinfo));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Updateuserinfo));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Deluserinfo));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Adduserinfo));
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Getbusinessinfo));
  // Each of these three registers whichever shared actions its kResource.actions flags enable.
  VELINOR_RESOURCE(r, "business", c::business, KnowledgecateController);
  VELINOR_RESOURCE(r, "business", c::business, ChatController);
  VELINOR_RESOURCE(r, "business", c::business, TechniqueController);
  // SetController's Update and Detail are listed by hand, not as resource actions.
  r.Auto("business", VELINOR_ACTION(c::business, SetController, Update));
  r.Auto("business", VELINOR_ACTION(c::business, SetController, Detail));

  r.Auto("business", VELINOR_ACTION(c::business, StatisticsController, Province));
  r.Auto("business", VELINOR_ACTION(c::business, StatisticsController, Chatsums));
  r.Auto("business", VELINOR_ACTION(c::business, StatisticsController, Onlinevisiter));
  r.Auto("business", VELINOR_ACTION(c::business, StatisticsController, Citychat));
  r.Auto("business", VELINOR_ACTION(c::business, StatisticsController, Indexcount));

  // The admin area has no resource controllers; every action is named one by one.
  r.Auto("admin", VELINOR_ACTION(c::admin, AuthenticationController, Add));
  r.Auto("admin", VELINOR_ACTION(c::admin, AuthenticationController, Detail));
  r.Auto("admin", VELINOR_ACTION(c::admin, NoticeController, Lists));
  r.Auto("admin", VELINOR_ACTION(c::admin, NoticeController, Detail));
  r.Auto("admin", VELINOR_ACTION(c::admin, DonateController, Addfeedback));
  r.Auto("admin", VELINOR_ACTION(c::admin, DonateController, Listfeedback));
  r.Auto("admin", VELINOR_ACTION(c::admin, DonateController, Lists));
  r.Auto("admin", VELINOR_ACTION(c::admin, ConfigController, Info));
}

}  // namespace routers
