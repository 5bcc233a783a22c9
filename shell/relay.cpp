#include "relay.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include "base64.h"
#include "clip.h"
#include "runtime.h"

namespace vellor {
namespace {

using nlohmann::json;

constexpr std::string_view kCommand = "kv_fetch";
constexpr const char* kRefused = "nicht erlaubt";
constexpr const char* kJobEnded = "blocking job ended without a result";
constexpr int kMaxRedirects = 5;
// Caller headers are refused past this many bytes ("name: value" and line end each): the client
// sends no more than 128 KiB of a request head over TLS and then waits for the stall limit, and
// it refuses a head over 1 MiB as "Out of memory". Servers take far less than either.
constexpr std::size_t kMaxCallerHeaderBytes = 65536;

// ---------------------------------------------------------------------------------------------
// Arguments

std::string arg_error(std::string_view name, std::string_view detail) {
    std::string s = "invalid args `";
    s.append(name).append("` for command `").append(kCommand).append("`: ").append(detail);
    return s;
}

std::string missing_key(std::string_view name) {
    std::string detail = "command ";
    detail.append(kCommand).append(" missing required key ").append(name);
    return arg_error(name, detail);
}

std::string describe_type(const json& v) {
    auto shown = [&] { return "`" + v.dump(-1, ' ', false, json::error_handler_t::replace) + "`"; };
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean " + shown();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer " + shown();
    case json::value_t::number_float: return "floating point " + shown();
    case json::value_t::string:
        return "string " + json(clipped(v.get_ref<const std::string&>())).dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
    }
}

std::string wrong_type(std::string_view name, const json& found, std::string_view expected) {
    std::string detail = "invalid type: " + describe_type(found) + ", expected ";
    detail.append(expected);
    return arg_error(name, detail);
}

// ---------------------------------------------------------------------------------------------
// Header text rules (RFC 9110 token and field value)

bool is_tchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_field_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7e);
    });
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// A caller's text quoted for an error message, control and non-ASCII bytes escaped, cut after
// kQuoteLimit bytes.
std::string printable_quoted(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    const bool cut = s.size() > kQuoteLimit;
    if (cut) s = s.substr(0, kQuoteLimit);
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out + (cut ? "\u2026\"" : "\"");
}

// ---------------------------------------------------------------------------------------------
// The exchange

void curl_global_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const std::string& client_user_agent() {
    static const std::string ua = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    return ua;
}

// ---------------------------------------------------------------------------------------------
// Trust roots: parsed once per distinct root text, then shared read-only by every call's TLS context.

using TrustStore = std::shared_ptr<X509_STORE>;

// Null when the text holds no certificate; libcurl then reads the text itself and reports it.
TrustStore parse_trust_store(std::string_view pem) {
    if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) throw std::bad_alloc();
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE* store = infos ? X509_STORE_new() : nullptr;
    int added = 0;
    for (int i = 0; store && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
        if (info->crl && X509_STORE_add_crl(store, info->crl) == 1) ++added;
    }
    if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();  // parse leftovers must not show up in a later TLS error text
    if (added == 0) {
        X509_STORE_free(store);
        return nullptr;
    }
    // The flags libcurl sets on the store it would have built itself; fixed before any sharing.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return TrustStore(store, X509_STORE_free);
}

// Installing our own store only works when libcurl hands us contexts of the OpenSSL we link.
bool curl_shares_our_openssl() {
    static const bool same = [] {
        const char* theirs = curl_version_info(CURLVERSION_NOW)->ssl_version;
        const std::string ours = std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
        return theirs && ours == theirs;
    }();
    return same;
}

TrustStore trust_store(const RelayOptions& options) {
    if (!curl_shares_our_openssl()) return nullptr;
    // Never freed: calls may still be running while the process exits.
    if (options.trust_roots.empty()) {
        static const TrustStore* compiled = new TrustStore(parse_trust_store(compiled_trust_roots()));
        return *compiled;
    }
    // Other root sets come only from tests and benchmarks: a few, each parsed once.
    static auto* mu = new std::mutex;
    static auto* cache = new std::vector<std::pair<std::string, TrustStore>>;
    std::lock_guard lock(*mu);
    for (const auto& [text, store] : *cache)
        if (text == options.trust_roots) return store;
    TrustStore store = parse_trust_store(options.trust_roots);
    if (cache->size() == 8) cache->erase(cache->begin());
    cache->emplace_back(options.trust_roots, store);
    return store;
}

// The connection's TLS context takes its own reference to the shared store.
CURLcode install_trust_store(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append walks to the end of the list it is given; handing it the last node keeps
// building a list of many headers linear.
Slist make_slist(const std::vector<std::string>& lines) {
    curl_slist* head = nullptr;
    curl_slist* tail = nullptr;
    for (const auto& l : lines) {
        curl_slist* appended = curl_slist_append(tail, l.c_str());
        if (!appended) {
            curl_slist_free_all(head);
            throw std::bad_alloc();
        }
        if (!tail) head = tail = appended;
        else tail = tail->next;
    }
    return Slist(head);
}

// Growable byte buffer on malloc/realloc: large blocks grow in place through mremap, so a body
// that arrives in many chunks is never held twice.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(data_); }

    unsigned char* data() { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    void set_size(std::size_t n) { size_ = n; }

    // Room for at least `extra` more bytes, never growing past `ceiling` in total.
    void reserve_more(std::size_t extra, std::size_t ceiling) {
        std::size_t want = size_ + extra;
        if (want <= cap_) return;
        std::size_t grown = std::max<std::size_t>({want, cap_ * 2, 16384});
        grown = std::max(want, std::min(grown, ceiling));
        auto* p = static_cast<unsigned char*>(std::realloc(data_, grown));
        if (!p) throw std::bad_alloc();
        data_ = p;
        cap_ = grown;
    }

    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = cap_ = 0;
    }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// One request/response of the exchange (the first request or a followed redirect).
struct Hop {
    CURL* curl = nullptr;
    std::string url;
    bool offered_gzip = false;

    // Filled while the response arrives.
    std::vector<std::pair<std::string, std::string>> lines;  // header lines of the current response
    bool headers_complete = false;
    long status = 0;
    std::string redirect_to;   // set when this response is a redirect that will be followed
    bool skipped_body = false; // a followed redirect's body was not read
    bool decode_gzip = false;

    Buffer body;
    bool limit_hit = false;
    z_stream z{};
    bool z_open = false;
    bool z_member_done = false;
    bool z_saw_input = false;
    std::string read_error;

    ~Hop() {
        if (z_open) inflateEnd(&z);
    }
};

std::string_view first_header(const Hop& hop, std::string_view lname) {
    for (const auto& [name, value] : hop.lines)
        if (iequals(name, lname)) return trim(value);
    return {};
}

// Absolute target of a Location value, resolved against the address that was asked for.
std::string resolve_location(const std::string& base, std::string_view location) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string out;
    std::string loc(location);
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
            out = full;
            curl_free(full);
        }
    }
    curl_url_cleanup(u);
    return out;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto& hop = *static_cast<Hop*>(userdata);
    const size_t n = size * nmemb;
    if (hop.headers_complete) return n;  // trailers are not response headers
    std::string_view line(ptr, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.substr(0, 5) == "HTTP/") {  // a new response: an interim one or the final one
        hop.lines.clear();
        return n;
    }
    if (line.empty()) {
        long code = 0;
        curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &code);
        if (code < 100 || code > 599) {  // no HTTP status, and nothing a page's Response could carry
            hop.read_error = "invalid HTTP status " + std::to_string(code) + " in the response (" + clipped(hop.url) + ")";
            return 0;
        }
        if (code >= 200) {
            hop.headers_complete = true;
            hop.status = code;
            if (is_followed_redirect(code)) {
                std::string_view location = first_header(hop, "location");
                if (!location.empty()) hop.redirect_to = resolve_location(hop.url, location);
            }
            std::string_view enc = first_header(hop, "content-encoding");
            // Content codings are case-insensitive tokens.
            hop.decode_gzip = hop.offered_gzip && (iequals(enc, "gzip") || iequals(enc, "x-gzip"));
        }
        return n;
    }
    if (line.front() == ' ' || line.front() == '\t') return n;  // obsolete line folding: not kept
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    hop.lines.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    return n;
}

size_t store_plain(Hop& hop, const unsigned char* p, size_t n) {
    std::size_t room = RELAY_BODY_LIMIT - hop.body.size();
    std::size_t take = std::min(n, room);
    if (take > 0) {
        hop.body.reserve_more(take, RELAY_BODY_LIMIT);
        std::memcpy(hop.body.data() + hop.body.size(), p, take);
        hop.body.set_size(hop.body.size() + take);
    }
    if (take < n) {  // past the limit: stop reading
        hop.limit_hit = true;
        return 0;
    }
    return n;
}

size_t store_gzip(Hop& hop, unsigned char* p, size_t n) {
    if (!hop.z_open) {
        if (inflateInit2(&hop.z, 16 + MAX_WBITS) != Z_OK) {
            hop.read_error = "error decoding response body: cannot start gzip decoder";
            return 0;
        }
        hop.z_open = true;
    }
    hop.z_saw_input = true;
    hop.z.next_in = p;
    hop.z.avail_in = static_cast<uInt>(n);
    while (hop.z.avail_in > 0) {
        if (hop.z_member_done) {  // another gzip member follows
            inflateReset(&hop.z);
            hop.z_member_done = false;
        }
        // One byte of room past the limit tells whether the decoded body goes on beyond it.
        const std::size_t ceiling = RELAY_BODY_LIMIT + 1;
        hop.body.reserve_more(std::min<std::size_t>(65536, ceiling - hop.body.size()), ceiling);
        std::size_t room = std::min(hop.body.capacity(), ceiling) - hop.body.size();
        hop.z.next_out = hop.body.data() + hop.body.size();
        hop.z.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
        int rc = inflate(&hop.z, Z_NO_FLUSH);
        hop.body.set_size(hop.body.size() + (room - hop.z.avail_out));
        if (hop.body.size() > RELAY_BODY_LIMIT) {
            hop.body.set_size(RELAY_BODY_LIMIT);
            hop.limit_hit = true;
            return 0;
        }
        if (rc == Z_STREAM_END) {
            hop.z_member_done = true;
            continue;
        }
        if (rc == Z_OK || (rc == Z_BUF_ERROR && hop.z.avail_out == 0)) continue;
        hop.read_error = std::string("error decoding response body: ") + (hop.z.msg ? hop.z.msg : "invalid gzip data");
        return 0;
    }
    return n;
}

size_t on_body(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto& hop = *static_cast<Hop*>(userdata);
    const size_t n = size * nmemb;
    if (!hop.redirect_to.empty()) {  // the body of a redirect we follow is not needed
        hop.skipped_body = true;
        return 0;
    }
    try {
        auto* p = reinterpret_cast<unsigned char*>(ptr);
        return hop.decode_gzip ? store_gzip(hop, p, n) : store_plain(hop, p, n);
    } catch (const std::bad_alloc&) {
        hop.read_error = "error reading response body: out of memory";
        return 0;
    }
}

std::string client_failure(CURLcode rc, const char* detail, const std::string& url) {
    std::string s = curl_easy_strerror(rc);
    s += " (" + clipped(url) + ")";
    if (detail && *detail && std::strcmp(detail, curl_easy_strerror(rc)) != 0) {
        s += ": ";
        s += detail;
    }
    return s;
}

struct Request {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;  // caller headers to send, order kept
};

RelayResult exchange(Request req, std::string url, const RelayOptions& options) {
    curl_global_once();
    Easy easy(curl_easy_init());
    if (!easy) return RelayFailure{"cannot create HTTP client"};
    CURL* h = easy.get();

    const std::string_view roots = options.trust_roots.empty() ? compiled_trust_roots()
                                                               : std::string_view(options.trust_roots);
    curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    const TrustStore store = trust_store(options);
    Slist resolve = make_slist(options.resolve);
    Slist connect_to = make_slist(options.connect_to);

    for (int redirects = 0;; ++redirects) {
        Hop hop;
        hop.curl = h;
        hop.url = url;

        // Request headers of this hop.
        bool has_ua = false, has_accept_enc = false, has_range = false, has_ctype = false, has_expect = false;
        std::vector<std::string> lines;
        for (const auto& [name, value] : req.headers) {
            const std::string lname = ascii_lower(name);
            has_ua |= lname == "user-agent";
            has_accept_enc |= lname == "accept-encoding";
            has_range |= lname == "range";
            has_ctype |= lname == "content-type";
            has_expect |= lname == "expect";
            // "Name;" is how the client sends a header whose value is empty.
            lines.push_back(trim(value).empty() ? name + ";" : name + ": " + value);
        }
        if (!has_accept_enc && !has_range) {
            lines.emplace_back("Accept-Encoding: gzip");
            hop.offered_gzip = true;
        }
        if (req.body && !has_ctype) lines.emplace_back("Content-Type:");  // no form type of the client's own
        if (!has_expect) lines.emplace_back("Expect:");                   // the body goes at once
        Slist header_list = make_slist(lines);

        char errbuf[CURL_ERROR_SIZE];
        errbuf[0] = '\0';
        curl_easy_reset(h);  // keeps the connection for a redirect to the same server
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
        if (options.stall_seconds > 0) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
        }
        curl_easy_setopt(h, CURLOPT_PROXY, "");  // and no proxy from the environment
        const bool store_installed =
            store && curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_trust_store) == CURLE_OK;
        if (!store_installed) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots_blob);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);  // the system store is never read
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // gzip is decoded here, within the limit
        if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
        if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
        if (!has_ua) curl_easy_setopt(h, CURLOPT_USERAGENT, client_user_agent().c_str());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);

        const bool head = req.method == "HEAD";
        if (head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);  // before the body: HEAD may still carry one
        if (req.body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
            if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        } else if (!head && req.method != "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }

        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            const bool stopped_on_purpose = rc == CURLE_WRITE_ERROR && hop.read_error.empty() &&
                                            (hop.limit_hit || hop.skipped_body);
            if (!stopped_on_purpose) {
                if (!hop.read_error.empty()) return RelayFailure{hop.read_error};
                return RelayFailure{client_failure(rc, errbuf, url)};
            }
        }

        // The server closed before the empty line that ends the head: there is no response to report.
        if (!hop.headers_complete)
            return RelayFailure{"incomplete response: the connection closed inside the header block (" + clipped(url) + ")"};

        if (!hop.redirect_to.empty()) {
            if (redirects == kMaxRedirects)
                return RelayFailure{client_failure(CURLE_TOO_MANY_REDIRECTS, "Maximum (5) redirects followed", url)};
            const long st = hop.status;
            const bool to_get = (st == 303 && req.method != "HEAD") || ((st == 301 || st == 302) && req.method == "POST");
            std::erase_if(req.headers, [&](const auto& hv) {
                const std::string l = ascii_lower(hv.first);
                // Credentials and cookies stay with the address they were meant for; the framing of
                // a body that is no longer sent goes with it.
                return l == "authorization" || l == "cookie" || (to_get && req.body && l == "transfer-encoding");
            });
            if (to_get) {
                req.method = "GET";
                req.body.reset();
            }
            url = hop.redirect_to;
            continue;
        }

        if (hop.decode_gzip && hop.z_saw_input && !hop.limit_hit && !hop.z_member_done)
            return RelayFailure{"error decoding response body: unexpected end of gzip data (" + clipped(url) + ")"};

        KvResponse out;
        out.status = static_cast<std::uint16_t>(hop.status);
        std::unordered_set<std::string> seen;
        for (const auto& [name, value] : hop.lines) {
            if (!is_token(name)) continue;  // not a header name: nothing to report it as
            std::string lname = ascii_lower(name);
            if (hop.decode_gzip && (lname == "content-encoding" || lname == "content-length")) continue;
            if (!seen.insert(lname).second) continue;  // a later line of a name already taken
            std::string_view v = trim(value);
            if (is_field_value(v)) out.headers.emplace(std::move(lname), std::string(v));
        }
        // Spare room lets the reply be written around the Base64 text without copying it.
        out.body.reserve(base64_encoded_size(hop.body.size()) + 4096);
        base64_append(out.body, hop.body.data(), hop.body.size());
        hop.body.release();
        return out;
    }
}

// Owns the reply channel of a call while its blocking job runs. If the job is dropped without
// running, the call still gets its one reply.
struct PendingCall {
    std::function<void(Reply)> respond;

    explicit PendingCall(std::function<void(Reply)> r) : respond(std::move(r)) {}
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall() {
        if (respond) respond(Reply{false, kJobEnded});
    }

    void finish(RelayResult result) {
        auto reply_to = std::move(respond);
        respond = nullptr;
        auto shared = std::make_shared<RelayResult>(std::move(result));
        runtime::spawn([reply_to = std::move(reply_to), shared]() {
            Reply reply;
            try {
                if (auto* ok = std::get_if<KvResponse>(shared.get())) {
                    reply = Reply{true, write_kv_response(std::move(*ok))};
                } else {
                    reply = Reply{false, std::move(std::get<RelayFailure>(*shared).text)};
                }
            } catch (const std::exception& e) {
                reply = Reply{false, e.what()};
            }
            shared->emplace<RelayFailure>();  // free the result before the reply travels on
            reply_to(std::move(reply));
        });
    }
};

bool dispatch(Invocation& inv, std::shared_ptr<const RelayOptions> options) {
    if (inv.command != kCommand) return false;
    runtime::spawn([inv = std::move(inv), options]() mutable {
        relay_kv_fetch(std::move(inv), options ? *options : RelayOptions{});
    });
    return true;
}

}  // namespace

bool relay_url_allowed(std::string_view url) {
    return url.size() >= PORTAL_BASE_URL.size() && url.compare(0, PORTAL_BASE_URL.size(), PORTAL_BASE_URL) == 0;
}

std::optional<std::string> take_kv_request(const json& args, KvRequest& out) {
    if (args.is_null()) return missing_key("url");
    if (!args.is_object()) return wrong_type("url", args, "a map");

    auto text = [&](const char* key, std::string& dst) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end()) return missing_key(key);
        if (!it->is_string()) return wrong_type(key, *it, "a string");
        dst = it->get<std::string>();
        return std::nullopt;
    };
    if (auto e = text("url", out.url)) return e;
    if (auto e = text("method", out.method)) return e;

    if (auto it = args.find("body"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return wrong_type("body", *it, "a string");
        out.body = it->get<std::string>();
    }
    if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
        if (!it->is_object()) return wrong_type("headers", *it, "a map");
        HeaderMap map;
        for (const auto& [name, value] : it->items()) {
            if (!value.is_string()) return wrong_type("headers", value, "a string");
            map.emplace(name, value.get<std::string>());
        }
        out.headers = std::move(map);
    }
    return std::nullopt;
}

std::string write_kv_response(KvResponse&& response) {
    json headers = json::object();
    for (auto& [name, value] : response.headers) headers[name] = value;
    std::string head = "{\"status\":" + std::to_string(response.status) +
                       ",\"headers\":" + headers.dump(-1, ' ', false, json::error_handler_t::replace) + ",\"body\":";
    const bool plain = std::all_of(response.body.begin(), response.body.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {  // not Base64 after all: let the JSON writer escape it
        return head + json(response.body).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
    }
    std::string out = std::move(response.body);
    head += '"';
    out.insert(0, head);
    out += "\"}";
    return out;
}

RelayResult perform_relay_request(std::string method, std::string url, std::optional<std::string> body,
                                  std::optional<HeaderMap> headers, const RelayOptions& options) {
    try {
        Request req;
        if (!is_token(method)) return RelayFailure{"invalid HTTP method " + printable_quoted(method)};
        req.method = std::move(method);
        req.body = std::move(body);
        if (headers) {
            std::size_t head_bytes = 0;
            for (auto& [name, value] : *headers) {
                const std::string lname = ascii_lower(name);
                if (lname == "host" || lname == "content-length") continue;  // the client sets these
                if (!is_token(name)) return RelayFailure{"invalid HTTP header name " + printable_quoted(name)};
                if (!is_field_value(value)) return RelayFailure{"invalid HTTP header value for " + printable_quoted(name)};
                head_bytes += name.size() + value.size() + 4;
                req.headers.emplace_back(name, std::move(value));
            }
            headers.reset();
            if (head_bytes > kMaxCallerHeaderBytes)
                return RelayFailure{"request headers too large: " + std::to_string(head_bytes) + " bytes (at most " +
                                    std::to_string(kMaxCallerHeaderBytes) + ")"};
        }
        return exchange(std::move(req), std::move(url), options);
    } catch (const std::bad_alloc&) {
        return RelayFailure{"out of memory"};
    }
}

void relay_kv_fetch(Invocation inv, RelayOptions options) {
    auto respond = std::move(inv.respond);
    KvRequest req;
    if (auto error = take_kv_request(inv.args, req)) {
        respond(Reply{false, std::move(*error)});
        return;
    }
    inv.args = nullptr;
    if (!relay_url_allowed(req.url)) {
        respond(Reply{false, kRefused});
        return;
    }
    auto call = std::make_shared<PendingCall>(std::move(respond));
    runtime::spawn_blocking([call, req = std::move(req), options = std::move(options)]() mutable {
        RelayResult result = RelayFailure{kJobEnded};
        try {
            result = perform_relay_request(std::move(req.method), std::move(req.url), std::move(req.body),
                                           std::move(req.headers), options);
        } catch (const std::exception& e) {
            result = RelayFailure{e.what()};
        }
        call->finish(std::move(result));
    });
}

bool handle_invoke(Invocation& inv) {
    return dispatch(inv, nullptr);
}

CommandHandler make_invoke_handler(RelayOptions options) {
    auto shared = std::make_shared<const RelayOptions>(std::move(options));
    return [shared](Invocation& inv) { return dispatch(inv, shared); };
}

}  // namespace vellor
