// S3's answers into the companion's S3 client. In memory: the XML reader on listing, error,
// bucket-list and ACL bodies, valid (which must read back as written) and mutated. Over HTTP
// from a scripted server on 127.0.0.1, for a sample: whole responses with their status lines,
// headers, lengths, chunking and redirects mutated, into the client's real operations; each
// must end in a clear Status or the right result, and a download leaves the whole object or
// nothing, never a part of one and never a stray file beside it.
#include "Fuzz.h"
#include "SurfaceSupport.h"

#include "S3TestSupport.h"
#include "S3Xml.h"

#include <cstring>

namespace tarven::fuzz {

namespace {

using namespace tarven::s3;

// Converts in two calls, the first for the length and the second for the bytes. Empty text returns
// early because WideCharToMultiByte treats a length of 0 as an error. Passing the length keeps
// embedded nulls and adds no terminator, and a lone surrogate becomes the replacement character,
// so the result is well-formed UTF-8.
std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Makes a key of 1 to 24 characters, or in one case of ten up to 400. It includes markup
// characters, spaces, slashes and two non-ASCII letters, so that escaping and UTF-8 decoding are
// both tested. The length is never 0, which front() and back() below rely on.
std::wstring SafeKey(Rng& rng) {
    static const wchar_t pool[] = L"abcdefghijklmnopqrstuvwxyz0123456789-_.!()&<>' /\x00E9\x4E2D";
    std::wstring key;
    for (size_t i = 0, n = 1 + rng.Below(rng.OneIn(10) ? 400 : 24); i < n; ++i) key += pool[rng.Below(std::size(pool) - 1)];
    // An outer space or a closing slash is replaced by k, so " a/" becomes "kak". MakeListing adds
    // its own slash to make a prefix, which would otherwise end in two.
    if (key.front() == L' ') key[0] = L'k';
    if (key.back() == L' ' || key.back() == L'/') key.back() = L'k';
    return key;
}

// A generated listing in both forms: the XML body as the server sends it, and the entries that
// must be read back from it, in the same order.
struct Listing {
    std::vector<ObjectInfo> objects;
    std::vector<std::wstring> prefixes;
    std::string body;
};

// Writes each entry into the XML and the expected lists in the same step, so the two cannot drift
// apart. A field added to one has to be added to the other if it is to be compared.
Listing MakeListing(Rng& rng) {
    Listing l;
    std::wstring xml = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       L"<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bucket-one</Name>"
                       L"<Prefix></Prefix><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter><IsTruncated>false</IsTruncated>";
    // Zero to eleven objects, so a listing without any entry is among the valid cases.
    for (size_t i = 0, n = rng.Below(12); i < n; ++i) {
        ObjectInfo o;
        o.key = SafeKey(rng);
        // Shifting by 0 to 63 bits spreads the sizes over all magnitudes. Without it nearly all
        // would be huge; a shift of 60 leaves a value from 0 to 15.
        o.size = rng.Next() >> rng.Below(64);
        // The expected tag includes its quotes. The XML spells them as entities, so the substr
        // below cuts the two characters off again: the five characters of "123" in quotes give
        // 123.
        o.etag = L"\"" + std::to_wstring(rng.Next() & 0xFFFFFF) + L"\"";
        o.lastModified = L"2024-01-02T03:04:05.000Z";
        xml += L"<Contents><Key>" + XmlEscape(o.key) + L"</Key><LastModified>" + o.lastModified +
               L"</LastModified><ETag>&quot;" + o.etag.substr(1, o.etag.size() - 2) + L"&quot;</ETag><Size>" +
               std::to_wstring(o.size) + L"</Size><StorageClass>STANDARD</StorageClass></Contents>";
        l.objects.push_back(o);
    }
    for (size_t i = 0, n = rng.Below(4); i < n; ++i) {
        const std::wstring prefix = SafeKey(rng) + L"/";
        xml += L"<CommonPrefixes><Prefix>" + XmlEscape(prefix) + L"</Prefix></CommonPrefixes>";
        l.prefixes.push_back(prefix);
    }
    // Objects and prefixes count together, so five objects and two prefixes give a KeyCount of 7.
    xml += L"<KeyCount>" + std::to_wstring(l.objects.size() + l.prefixes.size()) + L"</KeyCount></ListBucketResult>";
    l.body = Utf8(xml);
    return l;
}

// Picks a body by number: 0 a listing, 1 an error, 2 a bucket list, anything else an ACL. These
// numbers are not the values of Op, where Buckets is 3, so an Op must not be cast and passed in.
// Only number 0 fills the listing argument.
std::string Body(Rng& rng, int op, Listing& listing) {
    switch (op) {
    case 0: listing = MakeListing(rng); return listing.body;
    case 1:
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
               "<RequestId>1</RequestId></Error>";
    case 2:
        // Call expects exactly one bucket named bucket-one from this body, and exactly one grant
        // from the ACL below. Changing either text means changing those checks.
        return "<ListAllMyBucketsResult><Owner><ID>o1</ID><DisplayName>me</DisplayName></Owner><Buckets><Bucket><Name>"
               "bucket-one</Name><CreationDate>2024-01-02T03:04:05.000Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>";
    default:
        return "<AccessControlPolicy><Owner><ID>o1</ID><DisplayName>me</DisplayName></Owner><AccessControlList><Grant>"
               "<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\"><ID>o1</ID>"
               "</Grantee><Permission>FULL_CONTROL</Permission></Grant></AccessControlList></AccessControlPolicy>";
    }
}

// Feeds bodies straight to ParseXml, with no server or client between. It keeps nothing from one
// case to the next.
class S3XmlSurface final : public Surface {
public:
    const char* Name() const override { return "s3-xml"; }

    // Untouched bodies, one in four, must parse, and a listing among them must give back its keys.
    // A mutated body may be accepted or refused, since a mutation can leave it well-formed, but a
    // refusal must carry a message.
    Verdict Run(Rng& rng, CaseContext& ctx) override {
        Listing listing;
        const int op = static_cast<int>(rng.Below(4));
        std::string body = Body(rng, op, listing);
        const bool mutated = !rng.OneIn(4);
        if (mutated) {
            // Half of the mutations work on bytes and can break the UTF-8 itself. The other half
            // work on characters and go through Utf8, so the reader meets odd markup in a sound
            // encoding.
            if (rng.OneIn(2)) {
                Bytes bytes(body.begin(), body.end());
                MutateBytes(rng, bytes);
                body.assign(bytes.begin(), bytes.end());
            } else {
                std::wstring text(body.begin(), body.end());   // ASCII templates; listings may hold UTF-8 bytes
                MutateText(rng, text);
                body = Utf8(text);
            }
        }
        ctx.input.assign(body.begin(), body.end());
        XmlElement root;
        const Status s = ParseXml(body, &root);
        if (!s.ok() && s.message.empty()) return Verdict::Fail("a refusal that does not say why");
        if (!mutated) {
            if (!s.ok()) return Verdict::Fail("a valid S3 answer was refused");
            if (op == 0) {
                const auto contents = root.Children(L"Contents");
                // The counts are compared first, which keeps the index in the loop below inside
                // both lists.
                if (contents.size() != listing.objects.size()) return Verdict::Fail("a listing read with another count");
                for (size_t i = 0; i < contents.size(); ++i)
                    if (contents[i]->ChildText(L"Key") != listing.objects[i].key)
                        return Verdict::Fail("a listing's key read back changed");
            }
        }
        return Verdict::Pass();
    }

    // Views the recorded bytes without copying them; the input outlives the call. No expected
    // listing exists in a replay, so the parsed result is not compared with anything.
    Verdict Replay(const Bytes& input) override {
        XmlElement root;
        ParseXml(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()), &root);
        return Verdict::Pass();
    }
};

// ---- over HTTP -------------------------------------------------------------------------------

enum class Op { List, Head, Get, Buckets, Acl, Count };

// Puts together the raw text of a response. A chunked one never gets a Content-Length, whatever
// withLength says. Passing false for both leaves the length to the caller's own headers, which is
// how Run sends a false one.
std::string Response(int status, const std::vector<std::string>& headers, const std::string& body, bool chunked,
                     bool withLength = true) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " Fuzzed\r\n";
    for (const std::string& h : headers) r += h + "\r\n";
    if (chunked) {
        r += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        size_t at = 0;
        while (at < body.size()) {
            // Chunk sizes from 1 to 700 follow from the position alone, so the same body is always
            // cut the same way: 1 byte at 0, then 220 at 1, then 100 at 221. The min keeps the
            // last chunk inside the body.
            const size_t n = std::min<size_t>(body.size() - at, 1 + (at * 7919 % 700));
            char size[20];
            snprintf(size, sizeof size, "%zx\r\n", n);
            r += size + body.substr(at, n) + "\r\n";
            at += n;
        }
        // A chunk of size zero and an empty line end the body. An empty body skips the loop and
        // consists of this alone.
        r += "0\r\n\r\n";
        return r;
    }
    if (withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "Connection: close\r\n\r\n" + body;
    return r;
}

// Keeps one scripted server and one scratch folder for the run, while Call makes a new client for
// each case. Run builds the raw response, and both Run and Replay hand it to Call as one operation
// byte followed by the response.
class S3HttpSurface final : public Surface {
public:
    const char* Name() const override { return "s3-http"; }
    DWORD DeadlineMs() const override { return 30000; }

    bool Prepare(std::string&) override {
        m_server = std::make_unique<s3::test::ScriptedServer>();
        m_scratch = std::make_unique<ScratchDir>(L"s3");
        return true;
    }
    void Finish() override {
        m_server.reset();
        m_scratch.reset();
    }

    // Builds a correct response for a random operation and then, in three cases of four, damages
    // one layer of it. Damaging one layer at a time lets the deeper ones be reached; only the last
    // branch mutates everything together.
    Verdict Run(Rng& rng, CaseContext& ctx) override {
        const auto op = static_cast<Op>(rng.Below(static_cast<size_t>(Op::Count)));
        Listing listing;
        std::string body;
        std::vector<std::string> headers = {"x-amz-request-id: 1", "Content-Type: application/xml"};
        int status = 200;
        switch (op) {
        case Op::List: body = Body(rng, 0, listing); break;
        case Op::Buckets: body = Body(rng, 2, listing); break;
        case Op::Acl: body = Body(rng, 3, listing); break;
        case Op::Head:
        case Op::Get:
            // One body in eight is 70000 to 139999 bytes long, the others under 3000 and possibly
            // empty. The filler is overwritten with random bytes below, so zeros and line ends
            // occur in the object too.
            body.assign(rng.OneIn(8) ? 70000 + rng.Below(70000) : rng.Below(3000), 'o');
            for (char& c : body) c = static_cast<char>(rng.Next());
            headers = {"ETag: \"abc\"", "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT", "x-amz-meta-who: me"};
            break;
        default: break;
        }
        // Copied before the mutations, because the first branch changes the body in place and the
        // comparison needs the bytes as they were.
        const std::string validBody = body;
        bool chunked = rng.OneIn(4) && op != Op::Head;
        const bool mutated = !rng.OneIn(4);
        std::string raw;
        if (!mutated) {
            raw = Response(status, headers, body, chunked);
        } else {
            switch (rng.Below(8)) {
            case 0: {  // the body
                Bytes bytes(body.begin(), body.end());
                MutateBytes(rng, bytes);
                body.assign(bytes.begin(), bytes.end());
                raw = Response(status, headers, body, chunked);
                break;
            }
            case 1: {  // a length that lies
                static const char* lengths[] = {"0", "1", "-1", "99999999999999999999", "4294967296", "abc", "", " 12 ", "0x10"};
                // The first kind claims up to 3999 bytes more than are sent: 100 bytes announced
                // as 150 leave the client short by 50 when the connection closes. A difference of
                // 0 can be drawn, so this length is now and then correct.
                const std::string length = rng.OneIn(2) ? std::to_string(body.size() + rng.Below(4000)) : lengths[rng.Below(9)];
                headers.push_back("Content-Length: " + length);
                // Neither chunked nor given a computed length, so the header pushed above is the
                // only Content-Length in the response.
                raw = Response(status, headers, body, false, false);
                break;
            }
            case 2: {  // chunking that lies
                raw = Response(status, headers, body, true);
                // The headers contain no empty line, so the first one found is their end. Only
                // what follows is mutated, which keeps the announcement of chunking intact and
                // makes the client try to decode it.
                const size_t end = raw.find("\r\n\r\n");
                std::string tail = raw.substr(end + 4);
                Bytes bytes(tail.begin(), tail.end());
                MutateBytes(rng, bytes);
                // Nine hex digits of f announce a first chunk of 68719476735 bytes, more than 32
                // bits can hold.
                if (rng.OneIn(3)) bytes.insert(bytes.begin(), {'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', '\r', '\n'});
                raw = raw.substr(0, end + 4) + std::string(bytes.begin(), bytes.end());
                break;
            }
            case 3: {  // the status line
                raw = Response(status, headers, body, chunked);
                // The line is cut before its line end and joined with the rest from there on, so
                // the headers after it stay as they were.
                const size_t eol = raw.find("\r\n");
                Bytes line(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(eol));
                MutateBytes(rng, line);
                raw = std::string(line.begin(), line.end()) + raw.substr(eol);
                break;
            }
            case 4: {  // headers: long, duplicated, without a colon, binary
                for (size_t i = 0, n = 1 + rng.Below(4); i < n; ++i) {
                    switch (rng.Below(4)) {
                    case 0: headers.push_back("X-Long: " + std::string(rng.OneIn(2) ? 70000 : 8190, 'h')); break;
                    // The copy may be of a header added in an earlier round, so a very long one
                    // can appear twice.
                    case 1: headers.push_back(headers[rng.Below(headers.size())]); break;
                    case 2: headers.push_back("no colon here"); break;
                    default: {
                        std::string h = "x-amz-meta-bin: ";
                        // Gives bytes from 0x80 to 0xFE, none of them a control character, so the
                        // value cannot end the header line early.
                        for (size_t k = 0; k < 20; ++k) h += static_cast<char>(0x80 + rng.Below(0x7F));
                        headers.push_back(h);
                    }
                    }
                }
                raw = Response(status, headers, body, chunked);
                break;
            }
            case 5: {  // redirects and region answers; only ever to this machine
                static const int codes[] = {301, 302, 307, 308, 400};
                status = codes[rng.Below(5)];
                static const char* regions[] = {"eu-west-1", "us-east-1", "", "x\x01y", "../../etc", "eu-west-1.evil.example"};
                headers.push_back(std::string("x-amz-bucket-region: ") + regions[rng.Below(6)]);
                headers.push_back("Location: http://127.0.0.1:" + std::to_string(1 + rng.Below(65535)) + "/bucket-one/");
                // The region in this body is fixed while the one in the header is drawn from the
                // list, so the two often disagree and the client has to cope with either.
                const std::string err = "<Error><Code>" + std::string(status == 400 ? "AuthorizationHeaderMalformed" : "PermanentRedirect") +
                                        "</Code><Message>m</Message><Region>eu-west-1</Region><Endpoint>127.0.0.1</Endpoint></Error>";
                raw = Response(status, headers, err, chunked);
                break;
            }
            case 6: {  // status codes that ask for a retry, or mean nothing
                static const int codes[] = {500, 503, 0, 100, 204, 206, 304, 404, 999};
                status = codes[rng.Below(9)];
                // Half of these carry an error body and half the original one, so codes that HTTP
                // sends without a body, such as 204 and 304, arrive with one.
                raw = Response(status, headers, rng.OneIn(2) ? std::string("<Error><Code>SlowDown</Code></Error>") : body, chunked);
                break;
            }
            default: {  // the whole response
                raw = Response(status, headers, body, chunked);
                Bytes bytes(raw.begin(), raw.end());
                MutateBytes(rng, bytes);
                raw.assign(bytes.begin(), bytes.end());
            }
            }
        }
        ctx.input.assign(raw.begin(), raw.end());
        // The operation goes in front after all mutations, so the response is tried with the
        // operation it was built for, and Replay can read the operation back.
        ctx.input.insert(ctx.input.begin(), static_cast<uint8_t>(op));
        // A mutated response has no known right result, so null is passed and Call skips the
        // comparisons. The listing is passed for other operations as well, but only List looks at
        // it.
        return Call(ctx.input, mutated ? nullptr : &listing, mutated ? nullptr : &validBody, chunked);
    }

    Verdict Replay(const Bytes& input) override { return Call(input, nullptr, nullptr, false); }

private:
    // Scripts one raw reply, runs one operation against it and checks the outcome. Both
    // expectation pointers may be null; then only the rules that hold for any response apply, such
    // as those on the files a download leaves.
    Verdict Call(const Bytes& input, const Listing* listing, const std::string* validBody, bool) {
        if (input.empty()) return Verdict::Pass();
        // The remainder maps any first byte onto an operation: 7 % 5 is 2, which is Get.
        const auto op = static_cast<Op>(input[0] % static_cast<uint8_t>(Op::Count));
        m_server->Script({s3::test::Reply::Raw(std::string(input.begin() + 1, input.end()))});
        ClientConfig config;
        config.endpoint = m_server->Endpoint();
        // Two attempts and a delay of 1 ms let the retry path run without making a case slow. The
        // time-outs bound a reply that promises more than it sends.
        config.maxAttempts = 2;
        config.retryBaseDelayMs = 1;
        config.http.connectTimeoutMs = 3000;
        config.http.receiveTimeoutMs = 3000;
        config.http.sendTimeoutMs = 3000;
        Credentials creds;
        creds.accessKeyId = "AKIDFUZZ";
        creds.secretAccessKey = "fuzz-secret";
        creds.source = L"the fuzzer";
        // A new client for each case, so nothing it learned from one answer, such as a region,
        // reaches the next.
        S3Client client;
        if (!client.Init(config, creds).ok()) return Verdict::Fail("the client did not start");
        const std::wstring dir = m_scratch->Path() + L"\\dl";
        const std::wstring target = dir + L"\\object.bin";
        // The folder is emptied and made again before each case. What is found in it afterwards
        // can then only come from this one, which the check on downloads depends on.
        RemoveTree(dir);
        CreateDirectoryW(dir.c_str(), nullptr);

        Status s;
        switch (op) {
        case Op::List: {
            ListPage page;
            s = client.ListObjects(L"bucket-one", L"", L"/", L"", 1000, &page);
            if (listing) {
                if (!s.ok()) return Verdict::Fail("a valid listing failed");
                // The prefixes are compared as whole vectors, so their order and any duplicates
                // count too. Equal object counts are settled here before the loop uses one index
                // for both lists.
                if (page.objects.size() != listing->objects.size() || page.commonPrefixes != listing->prefixes)
                    return Verdict::Fail("a valid listing gave other entries");
                for (size_t i = 0; i < page.objects.size(); ++i)
                    if (page.objects[i].key != listing->objects[i].key || page.objects[i].size != listing->objects[i].size)
                        return Verdict::Fail("a valid listing gave another key or size");
            }
            break;
        }
        case Op::Head: {
            ObjectHead head;
            s = client.HeadObject(L"bucket-one", L"k", &head);
            if (validBody && !s.ok()) return Verdict::Fail("a valid HEAD failed");
            break;
        }
        case Op::Get: {
            s = client.GetObjectToFile(L"bucket-one", L"k", target);
            // The folder is read right after the call, before the target is opened. This rule
            // holds for mutated responses too: success leaves object.bin and nothing else, failure
            // leaves nothing.
            const std::set<std::wstring> left = FolderNames(dir);
            if (s.ok()) {
                if (left != std::set<std::wstring>{L"object.bin"}) return Verdict::Fail("a download left other files beside it");
            } else if (!left.empty()) {
                return Verdict::Fail("a failed download left a file behind");
            }
            if (validBody) {
                if (!s.ok()) return Verdict::Fail("a valid download failed");
                HANDLE file = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
                // One byte more than expected is asked for, so a file that is too long shows: with
                // 3000 bytes expected, a read of 3001 makes the comparison fail. An unopened file
                // leaves read at 0 and compares as empty.
                std::string got(validBody->size() + 1, '\0');
                DWORD read = 0;
                if (file != INVALID_HANDLE_VALUE) {
                    ReadFile(file, got.data(), static_cast<DWORD>(got.size()), &read, nullptr);
                    CloseHandle(file);
                }
                got.resize(read);
                if (got != *validBody) return Verdict::Fail("a download is not the object's bytes");
            }
            break;
        }
        case Op::Buckets: {
            std::vector<BucketInfo> buckets;
            s = client.ListBuckets(&buckets);
            // The order matters: the status and the count are tested before the first element is
            // touched, so an empty list fails the case instead of being indexed.
            if (validBody && (!s.ok() || buckets.size() != 1 || buckets[0].name != L"bucket-one"))
                return Verdict::Fail("a valid bucket list was not read");
            break;
        }
        default: {
            Acl acl;
            s = client.GetAcl(L"bucket-one", L"k", &acl);
            if (validBody && (!s.ok() || acl.grants.size() != 1)) return Verdict::Fail("a valid ACL was not read");
            break;
        }
        }
        return Verdict::Pass();
    }

    // Both exist only between Prepare and Finish, and Call uses them without a test, so no case
    // may run outside that span.
    std::unique_ptr<s3::test::ScriptedServer> m_server;
    std::unique_ptr<ScratchDir> m_scratch;
};

}  // namespace

// Nothing is started here; the HTTP surface brings up its server and folder in Prepare.
std::unique_ptr<Surface> MakeS3XmlSurface() { return std::make_unique<S3XmlSurface>(); }
std::unique_ptr<Surface> MakeS3HttpSurface() { return std::make_unique<S3HttpSurface>(); }

}  // namespace tarven::fuzz
