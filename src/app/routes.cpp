#include "app/routes.h"

#include "controllers/admin/authentication_controller.h"
#include "controllers/admin/config_controller.h"
#include "controllers/admin/donate_controller.h"
#include "controllers/admin/notice_controller.h"
#include "controllers/business/chat_controller.h"
#include "controllers/business/fields_controller.h"
#include "controllers/business/knowledge_controller.h"
#include "controllers/business/knowledgecate_controller.h"
#include "controllers/business/message_controller.h"
#include "controllers/business/msgtpl_controller.h"
#include "controllers/business/navigation_controller.h"
#include "controllers/business/question_controller.h"
#include "controllers/business/set_controller.h"
#include "controllers/business/statistics_controller.h"
#include "controllers/business/technique_controller.h"
#include "controllers/business/user_controller.h"
#include "controllers/chat/comment_controller.h"
#include "controllers/chat/file_controller.h"
#include "controllers/chat/leavemsg_controller.h"
#include "controllers/chat/message_controller.h"
#include "controllers/chat/robot_controller.h"
#include "controllers/chat/visiter_controller.h"
#include "controllers/chat/visitergroup_controller.h"
#include "controllers/health_controller.h"
#include "controllers/home/index_controller.h"
#include "controllers/public_controller.h"
#include "controllers/talk_controller.h"
#include "controllers/ws_controller.h"
#include "web/upload.h"

namespace app {
namespace {

using web::http::verb;
namespace c = controllers;

const std::set<verb> kGetPost{verb::get, verb::post};
// Methods that the GET-only pages answer with 405.
const std::set<verb> kNotGet{verb::post,  verb::put,  verb::delete_,
                             verb::patch, verb::head, verb::options};

// The shared actions a back-office resource declares, at /area/<resource>/<action>.
template <class C>
void Resource(web::Router& r, const std::string& area, const std::string& type) {
  const unsigned has = C::kResource.actions;
  // Writes act for the agent behind the token; reads are the tenant's pages,
  // named by the form's business_id, or its agents' private records.
  using web::access::kAgent, web::access::kPublic;
  const web::Access reads = C::kResource.private_reads ? kAgent : kPublic;
  if (has & c::kAdd) r.Auto(area, web::Bind<C, &C::Add>(type, "Add"), kAgent);
  if (has & c::kEdit) r.Auto(area, web::Bind<C, &C::Edit>(type, "Edit"), kAgent);
  if (has & c::kDel) r.Auto(area, web::Bind<C, &C::Del>(type, "Del"), kAgent);
  if (has & c::kLists) r.Auto(area, web::Bind<C, &C::Lists>(type, "Lists"), reads);
  if (has & c::kDetail) r.Auto(area, web::Bind<C, &C::Detail>(type, "Detail"), reads);
}
#define VELINOR_RESOURCE(R, AREA, NS, C) Resource<NS::C>(R, AREA, #C)

}  // namespace

void Init(web::Router& r, const std::string& static_dir, const std::string& upload_dir) {
  using namespace web::access;

  // Fixed routes.
  r.Fixed("/", kGetPost, VELINOR_ACTION(c::home, IndexController, Index), kPublic,
          web::Router::Runs::kOnIoThread);
  r.Fixed("/public/chat", kGetPost, VELINOR_ACTION(c, PublicController, Chat), kPublic);
  r.Fixed("/ws", {verb::get}, VELINOR_ACTION(c, WsController, Get), kPublic);
  r.NotAllowed("/ws", kNotGet);
  r.Fixed("/talk", {verb::get}, VELINOR_ACTION(c, TalkController, Get), kPublic);
  r.NotAllowed("/talk", kNotGet);
  r.Fixed("/manager", kGetPost, VELINOR_ACTION(c, TalkController, Manager), kPublic);
  r.Fixed("/mobile", kGetPost, VELINOR_ACTION(c, TalkController, Mobile), kPublic);
  r.Fixed("/register", kGetPost, VELINOR_ACTION(c, TalkController, Register), kPublic);
  // For operators and load balancers; /metrics checks its callers itself.
  const std::set<verb> kRead{verb::get, verb::head};
  r.Fixed("/healthz", kRead, VELINOR_ACTION(c, HealthController, Healthz), kPublic,
          web::Router::Runs::kOnIoThread);
  r.Fixed("/readyz", kRead, VELINOR_ACTION(c, HealthController, Readyz), kPublic);
  r.Fixed("/metrics", kRead, VELINOR_ACTION(c, HealthController, Metrics), kPublic);
  // Uploads are whatever anyone sent: never sniffed, and only pictures shown inline.
  r.Static("/static/", static_dir, std::string(web::kFolder), upload_dir);

  // Automatic routes: /area/controller/action, each with the caller it serves.
  r.Auto("home", VELINOR_ACTION(c::home, IndexController, Index), kPublic);
  r.Auto("home", VELINOR_ACTION(c::home, IndexController, Test), kPublic);

  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Getvisiter), kPublic);
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Getcustomer), kVisitor);
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Sendcustomer), kVisitor);
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Sendvisite), kAgent);
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Sendrobot), kVisitor);
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Sendknowledge), kPublic);
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, History), kChatReader);
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Read), kAgent);
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Delmsg), kChatParty);
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Close), kChatCloser);
  r.Auto("chat", VELINOR_ACTION(c::chat, MessageController, Endchat), kAgent);
  // These actions check their caller (visitor key, agent token) as their first step.
  r.Auto("chat", VELINOR_ACTION(c::chat, CommentController, Pushcomment), kAgent);
  r.Auto("chat", VELINOR_ACTION(c::chat, CommentController, Comment), kVisitor);
  VELINOR_RESOURCE(r, "chat", c::chat, VisitergroupController);
  // A visitor leaves a message in its own tenant; the tenant's agents read them.
  r.Auto("chat", VELINOR_ACTION(c::chat, LeavemsgController, Add), kVisitor);
  VELINOR_RESOURCE(r, "chat", c::chat, LeavemsgController);
  // Visitors and their conversations are private: every action needs an agent.
  VELINOR_RESOURCE(r, "chat", c::chat, VisiterController);
  // Open to visitors' pages; the action bounds what it takes (type, size).
  r.Auto("chat", VELINOR_ACTION(c::chat, FileController, Upload), kPublic);
  r.Body("chat", "FileController", "Upload", c::chat::FileController::Body());
  VELINOR_RESOURCE(r, "chat", c::chat, RobotController);
  r.Auto("chat", VELINOR_ACTION(c::chat, RobotController, Search), kPublic);

  r.Auto("business", VELINOR_ACTION(c::business, UserController, Addbusiness), kPublic);
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Emailcode), kPublic);
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Login), kPublic);
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Logout), kAgent);
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Bindws), kPageBinder);
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Choosecustomer), kAgent);
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Transonline), kAgent);
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Lists), kAgent);
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Getuserinfo), kAgent);
  // Any agent on its own row; another agent's row is the owner's (checked by the action).
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Updateuserinfo), kAgent);
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Deluserinfo), kOwner);
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Adduserinfo), kOwner);
  r.Auto("business", VELINOR_ACTION(c::business, UserController, Getbusinessinfo), kPublic);
  VELINOR_RESOURCE(r, "business", c::business, KnowledgecateController);
  VELINOR_RESOURCE(r, "business", c::business, KnowledgeController);
  r.Auto("business", VELINOR_ACTION(c::business, KnowledgeController, Customerlist), kPublic);
  VELINOR_RESOURCE(r, "business", c::business, ChatController);
  // The offline mailbox is confirmed by the owner, who alone may set it.
  r.Auto("business", VELINOR_ACTION(c::business, ChatController, Emailcode), kOwner);
  r.Auto("business", VELINOR_ACTION(c::business, ChatController, Confirmemail), kOwner);
  VELINOR_RESOURCE(r, "business", c::business, TechniqueController);
  VELINOR_RESOURCE(r, "business", c::business, NavigationController);
  VELINOR_RESOURCE(r, "business", c::business, QuestionController);
  // The visitor's window reads the tabs, and a template's form, by tenant id.
  r.Auto("business", VELINOR_ACTION(c::business, NavigationController, Listnavitgation), kPublic);
  VELINOR_RESOURCE(r, "business", c::business, FieldsController);
  VELINOR_RESOURCE(r, "business", c::business, MsgtplController);
  VELINOR_RESOURCE(r, "business", c::business, MessageController);
  // The settings are the tenant's own: its agents read them; like the
  // accounts, only its owner changes them (the log-in allow-list among them).
  r.Auto("business", VELINOR_ACTION(c::business, SetController, Update), kOwner);
  r.Auto("business", VELINOR_ACTION(c::business, SetController, Detail), kAgent);

  r.Auto("business", VELINOR_ACTION(c::business, StatisticsController, Province), kAgent);
  r.Auto("business", VELINOR_ACTION(c::business, StatisticsController, Chatsums), kAgent);
  r.Auto("business", VELINOR_ACTION(c::business, StatisticsController, Onlinevisiter), kAgent);
  r.Auto("business", VELINOR_ACTION(c::business, StatisticsController, Citychat), kAgent);
  r.Auto("business", VELINOR_ACTION(c::business, StatisticsController, Indexcount), kAgent);

  r.Auto("admin", VELINOR_ACTION(c::admin, AuthenticationController, Add), kAgent);
  r.Auto("admin", VELINOR_ACTION(c::admin, AuthenticationController, Detail), kAgent);
  r.Auto("admin", VELINOR_ACTION(c::admin, NoticeController, Lists), kPublic);
  r.Auto("admin", VELINOR_ACTION(c::admin, NoticeController, Detail), kPublic);
  r.Auto("admin", VELINOR_ACTION(c::admin, DonateController, Addfeedback), kAgent);
  r.Auto("admin", VELINOR_ACTION(c::admin, DonateController, Listfeedback), kAgent);
  r.Auto("admin", VELINOR_ACTION(c::admin, DonateController, Lists), kPublic);
  r.Auto("admin", VELINOR_ACTION(c::admin, ConfigController, Info), kPublic);
}

}  // namespace app
