// The Gradle run of one Android build: the wrapper's assemble task, APK collection, the record's end and its announcements.
#pragma once

#include "Tamzil_Host/AppBuilds/AndroidBuildRun.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tamzil::host {

class AndroidService;

class AndroidBuildRunner {
public:
    // Runs on the service's strand and never throws: every end is a record.
    static boost::asio::awaitable<void> run(std::shared_ptr<AndroidService> service, AndroidBuildRun run);
};

}  // namespace tamzil::host
