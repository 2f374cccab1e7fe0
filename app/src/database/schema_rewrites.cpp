#include "database/schema_rewrites.h"

namespace velmora::database::schema {

Result<void> rewrite_v13(Connection& /*conn*/) {
    return {};
}

Result<void> rewrite_v28(Connection& /*conn*/) {
    return {};
}

Result<void> rewrite_v53(Connection& /*conn*/) {
    return {};
}

Result<void> rewrite_v58(Connection& /*conn*/) {
    return {};
}

Result<void> rewrite_v67(Connection& /*conn*/) {
    return {};
}

}  // namespace velmora::database::schema
