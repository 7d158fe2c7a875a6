#pragma once

#include "controllers/desktop_lifecycle.h"
#include "services/desktop/desktop_lifecycle_service.h"

namespace vendrel {

// The desktop lifecycle service (window, tray and notifier) as the
// controller uses it. The service is not owned and must outlive the
// adapter.
class DesktopLifecycleAdapter final : public DesktopLifecycle {
public:
    explicit DesktopLifecycleAdapter(DesktopLifecycleService &service) : _service(service) {}
    ~DesktopLifecycleAdapter() override;

    DesktopNotifier *notifications() override { return &_service.notifications(); }
    void setOnStartAll(std::function<void()> callback) override;
    void setOnStopAll(std::function<void()> callback) override;
    QCoro::Task<void> updateProcessActionAvailability(bool canStartAll, bool canStopAll) override;
    void setStatusSummary(const QString &summary) override { _service.setStatusSummary(summary); }
    QCoro::Task<void> exitApplication() override;

private:
    DesktopLifecycleService &_service;
};

} // namespace vendrel
