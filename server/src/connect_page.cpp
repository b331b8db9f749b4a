// The page that connects an outside assistant to an account: the user signs
// in, names the assistant, sees what it may do and confirms; the assistant
// gets a token of its own, shown once. Plain HTML that works without
// script, in Arabic, right to left.

#include <sodium.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/server/form_reader.h"
#include "korvel/server/sync_service.h"
#include "service_support.h"

namespace korvel::server {

using namespace detail;

namespace {

constexpr const char* kTitle = "ربط مساعد بحساب Korvel";
constexpr const char* kForgedRequest =
    "تعذر التحقق من أن الطلب صادر من هذه الصفحة. افتح الصفحة من جديد ثم حاول مرة أخرى.";
constexpr const char* kUnreadablePageForm = "تعذر قراءة حقول النموذج. افتح الصفحة من جديد.";
constexpr const char* kFormTooLarge = "حجم النموذج أكبر من المسموح.";
constexpr const char* kNotAForm = "يلزم إرسال النموذج من الصفحة نفسها.";
constexpr const char* kBadClientName = "اكتب اسمًا للمساعد من حرف واحد إلى 64 حرفًا، دون رموز تحكم.";
constexpr const char* kPageWrongMethod = "طريقة الطلب غير مدعومة لهذه الصفحة.";
constexpr const char* kTooLong = "البريد الإلكتروني أو كلمة المرور أطول من المسموح.";
constexpr const char* kSignInChanged = "البريد الإلكتروني أو كلمة المرور غير صحيحة.";

constexpr std::size_t kMaxClientNameUnits = 64;

// Styles go inline, allowed by their hash alone: the policy admits no
// other style and no script at all.
constexpr std::string_view kStyle =
    "body{font-family:system-ui,'Noto Sans Arabic',sans-serif;background:#f6f7f9;color:#1c1f24;"
    "margin:0;line-height:1.6}"
    "main{max-width:34rem;margin:2rem auto;padding:1.5rem;background:#fff;border-radius:16px;"
    "box-shadow:0 1px 4px rgba(0,0,0,.12)}"
    "h1{font-size:1.4rem;margin-top:0}h2{font-size:1.1rem}"
    "label{display:block;margin-top:1rem;font-weight:600}"
    "input{box-sizing:border-box;width:100%;padding:.6rem;margin-top:.3rem;border:1px solid "
    "#9aa1ab;"
    "border-radius:8px;font-size:1rem}"
    "button{margin-top:1.5rem;padding:.7rem 1.4rem;border:0;border-radius:16px;background:#1f6f5c;"
    "color:#fff;font-size:1rem;cursor:pointer}"
    ".error{background:#fdecea;color:#8a1c12;padding:.7rem;border-radius:8px}"
    ".token{display:block;word-break:break-all;background:#eef1f4;padding:.7rem;border-radius:8px;"
    "font-size:1.05rem;user-select:all}"
    "code{font-family:ui-monospace,monospace}";

const std::string& styleHash() {
  static const std::string hash = [] {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(kStyle.data()),
                       kStyle.size());
    std::string text(sodium_base64_ENCODED_LEN(digest.size(), sodium_base64_VARIANT_ORIGINAL),
                     '\0');
    sodium_bin2base64(text.data(), text.size(), digest.data(), digest.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.find('\0'));
    return "'sha256-" + text + "'";
  }();
  return hash;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string headerOf(const Request& request, const std::string& name) {
  const auto found = request.headers.find(name);
  return found == request.headers.end() ? std::string() : found->second;
}

// The cookie that carries the page's anti-forgery token. Over HTTPS the
// "__Host-" prefix makes browsers refuse one set by a neighbouring host.
std::string cookieName(bool tls) { return tls ? "__Host-korvel-connect" : "korvel-connect"; }

// Every value the Cookie header gives `name` (a forged duplicate shows as
// a second value).
std::vector<std::string> cookieValues(const std::string& header, const std::string& name) {
  std::vector<std::string> values;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos) {
      end = header.size();
    }
    std::string_view pair(header.data() + start, end - start);
    while (!pair.empty() && pair.front() == ' ') {
      pair.remove_prefix(1);
    }
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      values.emplace_back(pair.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return values;
}

// Whether `origin` (scheme://host[:port]) is this server as the browser
// reached it: the Host header's authority, over https, or over http too
// while the server itself is not told that browsers use TLS (a proxy in
// front may still do it).
bool isOwnOrigin(const std::string& origin, const Request& request, bool tls) {
  const std::string host = headerOf(request, "host");
  if (host.empty()) {
    return false;
  }
  return origin == "https://" + host || (!tls && origin == "http://" + host);
}

// The origin part of a Referer address, or "" when it has none.
std::string originOfAddress(const std::string& address) {
  const auto scheme = address.find("://");
  if (scheme == std::string::npos) {
    return {};
  }
  const auto pathStart = address.find_first_of("/?#", scheme + 3);
  return address.substr(0, pathStart);
}

bool validClientName(const std::string& name) {
  if (name.empty() || utf16Units(name) > kMaxClientNameUnits) {
    return false;
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

std::string trimSpaces(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::int64_t epochMs(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// A whole page, with the headers every page of the flow carries.
Reply page(int status, const std::string& content) {
  Reply reply;
  reply.status = status;
  reply.contentType = "text/html; charset=utf-8";
  reply.text =
      "<!DOCTYPE html>\n<html lang=\"ar\" dir=\"rtl\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n<title>" +
      std::string(kTitle) + "</title>\n<style>" + std::string(kStyle) +
      "</style>\n</head>\n<body>\n<main>\n" + content + "</main>\n</body>\n</html>\n";
  reply.headers = {
      {"Content-Security-Policy", "default-src 'none'; style-src " + styleHash() +
                                      "; form-action 'self'; base-uri 'none'; "
                                      "frame-ancestors 'none'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  return reply;
}

struct FormState {
  std::string email;
  std::string clientName = "ChatGPT";
  std::string message;  // a refusal to show above the form
};

// The sign-in form with a new anti-forgery token, set in a cookie beside it.
Reply formPage(int status, const FormState& state, bool tls) {
  const std::string csrf = randomText(32);
  std::string content = "<h1>" + std::string(kTitle) +
                        "</h1>\n<p>سجّل الدخول بحساب Korvel، وسمِّ المساعد الذي تربطه (مثل "
                        "ChatGPT). يحصل المساعد على رمز خاص به، ويمكنك فصله في أي وقت من "
                        "الإعدادات في التطبيق.</p>\n";
  if (!state.message.empty()) {
    content += "<p class=\"error\" role=\"alert\">" + escapeHtml(state.message) + "</p>\n";
  }
  content +=
      "<form method=\"post\" action=\"/connect\">\n"
      "<input type=\"hidden\" name=\"csrf\" value=\"" +
      csrf +
      "\">\n"
      "<label for=\"email\">البريد الإلكتروني</label>\n"
      "<input id=\"email\" name=\"email\" type=\"email\" dir=\"ltr\" autocomplete=\"username\" "
      "required maxlength=\"254\" value=\"" +
      escapeHtml(state.email) +
      "\">\n"
      "<label for=\"password\">كلمة المرور</label>\n"
      "<input id=\"password\" name=\"password\" type=\"password\" dir=\"ltr\" "
      "autocomplete=\"current-password\" required maxlength=\"256\">\n"
      "<label for=\"client_name\">اسم المساعد</label>\n"
      "<input id=\"client_name\" name=\"client_name\" required maxlength=\"64\" value=\"" +
      escapeHtml(state.clientName) +
      "\">\n"
      "<h2>سيُسمح للمساعد بما يلي</h2>\n<ul>\n"
      "<li>قراءة مهامك المفتوحة ومنبّهاتك القادمة</li>\n"
      "<li>إضافة مهام ومنبّهات جديدة</li>\n"
      "<li>إكمال المهام</li>\n</ul>\n"
      "<p>لا يستطيع المساعد حذف شيء أو تعديل حسابك أو كلمة مرورك. ما يضيفه يظهر على كل "
      "أجهزتك مع المزامنة.</p>\n"
      "<button type=\"submit\">اسمح بالربط</button>\n</form>\n";
  Reply reply = page(status, content);
  reply.headers.emplace_back("Set-Cookie", cookieName(tls) + "=" + csrf +
                                               "; Path=/; Max-Age=1800; HttpOnly; SameSite=Strict" +
                                               (tls ? "; Secure" : ""));
  return reply;
}

// A refusal that offers no form: the request did not come from the page.
Reply refusalPage(int status, const std::string& message) {
  return page(status, "<h1>" + std::string(kTitle) + "</h1>\n<p class=\"error\" role=\"alert\">" +
                          escapeHtml(message) +
                          "</p>\n<p><a href=\"/connect\">افتح صفحة الربط من جديد</a></p>\n");
}

}  // namespace

Reply SyncService::connectPage(const Request& request) {
  const bool tls = options_.servedOverTls;
  if (request.method == "GET") {
    return formPage(200, FormState{}, tls);
  }
  if (request.method != "POST") {
    Reply reply = refusalPage(405, kPageWrongMethod);
    reply.headers.emplace_back("Allow", "GET, POST");
    return reply;
  }

  // A post from another site is refused before anything in it is read:
  // by its origin when the browser names one, and by the token that only
  // this page's own form and cookie carry. The page's no-referrer policy
  // makes browsers send the opaque origin "null" with its own form, which
  // names no site: the token alone decides then.
  std::string origin = headerOf(request, "origin");
  if (origin == "null") {
    origin.clear();
  } else if (origin.empty()) {
    if (const std::string referer = headerOf(request, "referer"); !referer.empty()) {
      origin = originOfAddress(referer);
      if (origin.empty()) {
        return refusalPage(403, kForgedRequest);
      }
    }
  }
  if (!origin.empty() && !isOwnOrigin(origin, request, tls)) {
    return refusalPage(403, kForgedRequest);
  }
  const std::string type = headerOf(request, "content-type");
  const std::string_view essence = std::string_view(type).substr(0, type.find(';'));
  if (essence != "application/x-www-form-urlencoded") {
    return refusalPage(415, kNotAForm);
  }
  const FormLimits limits;
  if (request.body.size() > limits.maxBytes) {
    return refusalPage(413, kFormTooLarge);
  }
  const auto form = readUrlEncodedForm(request.body, limits);
  const auto given = [&](const char* name) -> const std::string* {
    if (!form) {
      return nullptr;
    }
    const auto found = form->find(name);
    return found == form->end() ? nullptr : &found->second;
  };
  const std::string* csrf = given("csrf");
  const auto cookies = cookieValues(headerOf(request, "cookie"), cookieName(tls));
  if (csrf == nullptr || csrf->empty() || cookies.size() != 1 ||
      cookies[0].size() != csrf->size() ||
      sodium_memcmp(cookies[0].data(), csrf->data(), csrf->size()) != 0) {
    return refusalPage(form ? 403 : 400, form ? kForgedRequest : kUnreadablePageForm);
  }
  const std::string* email = given("email");
  const std::string* password = given("password");
  const std::string* name = given("client_name");
  if (email == nullptr || password == nullptr || name == nullptr) {
    return refusalPage(400, kUnreadablePageForm);
  }
  FormState state{trimSpaces(*email), trimSpaces(*name), {}};
  if (!validClientName(state.clientName)) {
    state.message = kBadClientName;
    return formPage(422, state, tls);
  }
  // The bounds sign-in puts on them, refused before they count as a try.
  if (utf16Units(state.email) > 254 || utf16Units(*password) > 1024) {
    state.message = kTooLong;
    return formPage(422, state, tls);
  }

  const std::string token = randomText(32);
  IntegrationRow row{newUuid(), state.clientName, "active", now()};
  try {
    const std::optional<UserRow> user =
        checkCredentials(state.email, *password, request.remoteAddress);
    storage_.transaction([&] {
      // As with sign-in: only the password that is still current connects.
      storage_.lockAccount(user->id);
      const auto again = storage_.userById(user->id);
      if (!again || again->passwordHash != user->passwordHash) {
        refuse(401, kSignInChanged);
      }
      storage_.putIntegration(user->id, row);
      storage_.addIntegrationToken(tokenHash(token), user->id, row.id,
                                   epochMs(options_.wallClock()));
    });
  } catch (const Refusal& refusal) {
    state.message = refusal.message;
    Reply reply = formPage(refusal.status, state, tls);
    reply.headers.insert(reply.headers.end(), refusal.headers.begin(), refusal.headers.end());
    return reply;
  }

  // The address assistants reach: the page's own origin as the browser
  // named it, else as the Host header gives it.
  const std::string base =
      !origin.empty() ? origin : (tls ? "https://" : "http://") + headerOf(request, "host");
  const std::string endpoint = base + "/mcp";
  Reply reply =
      page(200,
           "<h1>تم ربط المساعد</h1>\n"
           "<p>هذا رمز «" +
               escapeHtml(state.clientName) +
               "». انسخه الآن: لن يظهر مرة أخرى، ولا يحفظه الخادم إلا مجزّأً.</p>\n"
               "<p><code class=\"token\" dir=\"ltr\">" +
               token +
               "</code></p>\n"
               "<h2>إعداد المساعد</h2>\n<ol>\n"
               "<li>أضف في المساعد خادم MCP بهذا العنوان: <code dir=\"ltr\">" +
               escapeHtml(endpoint) +
               "</code></li>\n"
               "<li>اختر المصادقة برمز Bearer والصق الرمز أعلاه، فيرسله المساعد في الترويسة "
               "<code dir=\"ltr\">Authorization: Bearer …</code></li>\n"
               "<li>يظهر الاتصال في إعدادات Korvel تحت «ChatGPT والسكرتيرة Zel»، ومنها تفصله "
               "فيتوقف الرمز فورًا.</li>\n</ol>\n");
  // The form's token is spent: going back and posting again is refused.
  reply.headers.emplace_back("Set-Cookie", cookieName(tls) +
                                               "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                               (tls ? "; Secure" : ""));
  return reply;
}

}  // namespace korvel::server
