#include "controllers/talk_controller.h"

namespace controllers {

void TalkController::Get() { Render("talk/chat.html"); }
void TalkController::Manager() { Render("talk/manager.html"); }
void TalkController::Mobile() { Render("talk/mobile.html"); }
void TalkController::Register() { Render("talk/register.html"); }

}  // namespace controllers
