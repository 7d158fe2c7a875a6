// Another program that uses the same keyring: it adds an entry of the
// runtime-credential schema and removes it again, over and over, until it is
// asked to end (SIGTERM or SIGINT). Arguments: the scope attribute its
// entries carry and the key they are stored under. It prints "churning" once
// its first entry has come and gone, and the number of rounds when it ends.
#include <libsecret/secret.h>

#include <csignal>
#include <cstdio>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

const SecretSchema schema = {
    "org.vendrel.RuntimeCredential",
    SECRET_SCHEMA_NONE,
    {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SCOPE KEY\n", argv[0]);
        return 2;
    }
    const char *scope = argv[1];
    const char *key = argv[2];
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);

    long rounds = 0;
    while (!stopRequested) {
        GError *error = nullptr;
        if (!secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "Vendrel: churn", "sk-churn", nullptr,
                                        &error, "key", key, "scope", scope, nullptr)) {
            std::fprintf(stderr, "store failed: %s\n", error ? error->message : "?");
            g_clear_error(&error);
            return 1;
        }
        secret_password_clear_sync(&schema, nullptr, &error, "key", key, "scope", scope, nullptr);
        if (error) {
            std::fprintf(stderr, "clear failed: %s\n", error->message);
            g_clear_error(&error);
            return 1;
        }
        if (++rounds == 1) {
            std::printf("churning\n");
            std::fflush(stdout);
        }
    }
    std::printf("rounds %ld\n", rounds);
    return 0;
}
