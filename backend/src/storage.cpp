// /storage/v1: buckets of files under the storage folder with their metadata in the database.
#include "service_impl.h"

namespace corvanta::backend {

http::Response Service::Impl::storage(const http::Request&, const std::string&) {
    return errorResponse(Error{"not_implemented", "storage is not available on this server", 501});
}

}  // namespace corvanta::backend
