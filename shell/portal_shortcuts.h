#pragma once
// The desktop's GlobalShortcuts portal (org.freedesktop.portal.GlobalShortcuts
// on the session bus) as the program's desktop shortcuts. A portal session
// can bind its shortcuts only once, so each change of the set closes the
// session and binds the whole set in a new one; the portal remembers the
// triggers the user approved for each id, so a known set asks nothing
// again. The D-Bus work runs on the thread of its portal link.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/desktop_shortcuts.h"
#include "shell/portal_link.h"
#include "utils/result.h"

namespace shell {

class PortalShortcuts final : public platform::DesktopShortcuts {
public:
    // Connects to the bus and reads the portal's version; fails with why
    // when no portal answers.
    static utils::Result<std::unique_ptr<PortalShortcuts>> open(const PortalOptions& options = {});
    // Closes the session (the desktop unbinds everything) and the
    // connection; waits for the thread.
    ~PortalShortcuts() override;
    PortalShortcuts(const PortalShortcuts&) = delete;
    PortalShortcuts& operator=(const PortalShortcuts&) = delete;

    std::uint32_t version() const;

    void bind(const std::string& owner, std::vector<platform::DesktopShortcut> shortcuts, Owner callbacks,
              OnBound on_bound) override;
    // Version 2 and later send Deactivated after each Activated.
    bool reports_releases() const override;

    struct Impl;

private:
    explicit PortalShortcuts(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell
