// Rows sealed as the store seals them, for the PostgreSQL benchmarks that fill a collection by COPY.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "database/postgresDbManager.h"
#include "database/rowCheck.h"

namespace Qelvaris {
namespace bench {

// The cipher and tag keys drawn from the options' key as every store draws them; without a key, rows stay plain.
class RowSealer : public PostgresDbManager {
  public:
    RowSealer(std::shared_ptr<spdlog::logger> logger, const ConfigurationOptions& options, const InternalConfig& config)
        : PostgresDbManager(std::move(logger), options, config) {}
    bool sealing() const { return templateCrypto != nullptr; }
    // The stored identity, template and tag (empty without a key) of a row of `collection`, whose id is `id`.
    void seal(const std::string& collection, const std::string& id, const std::string& uuid,
              const std::string& identity, const std::vector<float>& vector, std::string& storedIdentity,
              std::string& storedTemplate, std::string& tag) const {
        if (!templateCrypto) {
            storedIdentity = identity;
            storedTemplate.assign(reinterpret_cast<const char*>(vector.data()), vector.size() * sizeof(float));
            tag.clear();
            return;
        }
        std::vector<uint8_t> sealedIdentity;
        std::vector<float> sealedTemplate;
        templateCrypto->encryptBuffer(identity, sealedIdentity);
        templateCrypto->encryptBuffer(vector, sealedTemplate);
        storedIdentity.assign(sealedIdentity.begin(), sealedIdentity.end());
        storedTemplate.assign(reinterpret_cast<const char*>(sealedTemplate.data()),
                              sealedTemplate.size() * sizeof(float));
        const Util::Cryptography::Digest digest =
            RowCheck::rowTag(*rowAuthenticator, collection, id, uuid, {sealedIdentity.data(), sealedIdentity.size()},
                             {reinterpret_cast<const uint8_t*>(storedTemplate.data()), storedTemplate.size()});
        tag.assign(digest.begin(), digest.end());
    }
};

// `bytes` as a bytea value in COPY's text form.
inline void appendHex(std::string& out, const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    out += "\\\\x";
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
}

}  // namespace bench
}  // namespace Qelvaris
