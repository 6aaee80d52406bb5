#include "models/chatWindow/chat_window.h"

namespace models::chatWindow {

const resource::Table kChats{
    .name = "business_chat",
    .writable = {"web_title", "company", "company_logo", "welcome", "nickname",
                 "customer_distribute", "unline_type", "unline_email", "robot", "robot_chat",
                 "people_words", "people_auto", "people_tips", "status"},
    // The list's search box is called title, as on every other resource.
    .filters = {{"title", resource::Match::kLike, "web_title"}},
    .order = {{"id", Dir::kDesc}},
    .duplicate_key = {"web_title"},
};

}  // namespace models::chatWindow
