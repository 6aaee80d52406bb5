#pragma once
// The tenant's reports, read from the daily counters and the hub.
#include <string>

#include "controllers/app_controller.h"

namespace controllers::business {

class StatisticsController : public AppController {
 public:
  using AppController::AppController;

  // Visitors by province with their share ("33.3 %"); the unplaced ones last, as 未知.
  void Province();
  // The daily message counters over a range of days, with their totals.
  void Chatsums();
  // The tenant's accounts with their live visitor connections.
  void Onlinevisiter();
  // The per-city table with satisfaction rates, grouped and paged.
  void Citychat();
  // The home page's totals.
  void Indexcount();

 private:
  // The caller's tenant (agent token; 300 without one, 400 "用户不存在").
  std::string Tenant();
};

}  // namespace controllers::business
