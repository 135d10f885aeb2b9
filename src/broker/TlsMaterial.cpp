#include "broker/TlsMaterial.h"

#include "common/QelException.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VtxQel
{

namespace asio = boost::asio;

namespace
{

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

/** Cannot be used; the text goes behind the file's name. */
class Unusable : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

/** A file's bytes, wiped at the end: they may be a key. */
class Contents
{
  public:
    explicit Contents(const std::string& file)
    {
        // Not blocking: a named pipe in place of a file would stop the thread.
        const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (descriptor < 0)
        {
            const int why = errno;
            throw Unusable(
                std::string("cannot be read: ") + ::strerror(why) +
                (why == EACCES ? ": it has to be readable for the user with the id " + std::to_string(::geteuid())
                               : std::string(": check the name")));
        }
        const bool read = Read(descriptor);
        ::close(descriptor);
        if (!read)
        {
            throw Unusable("cannot be read: it has to be a file of at most 16 MiB");
        }
    }
    ~Contents() { ::explicit_bzero(m_bytes.data(), m_bytes.size()); }
    Contents(const Contents&) = delete;
    Contents& operator=(const Contents&) = delete;

    BioPtr Open() const { return {BIO_new_mem_buf(m_bytes.data(), static_cast<int>(m_bytes.size())), &BIO_free}; }

  private:
    bool Read(int descriptor)
    {
        struct stat about = {};
        if (::fstat(descriptor, &about) != 0 || !S_ISREG(about.st_mode) || about.st_size > MOST_BYTES)
        {
            return false;
        }
        m_bytes.resize(static_cast<std::size_t>(about.st_size));
        std::size_t filled = 0;
        ssize_t count = 1;
        while (filled < m_bytes.size() && count > 0)
        {
            count = ::read(descriptor, m_bytes.data() + filled, m_bytes.size() - filled);
            filled += static_cast<std::size_t>(std::max<ssize_t>(count, 0));
        }
        m_bytes.resize(filled);
        return count >= 0;
    }

    static constexpr off_t MOST_BYTES = 16 << 20;
    std::string m_bytes;
};

/** What OpenSSL says of its last failure. */
std::string LastError()
{
    const unsigned long code = ERR_peek_last_error();
    const char* reason = ERR_reason_error_string(code);
    return reason == nullptr ? "error " + std::to_string(code) : reason;
}

CertificatePtr NextCertificate(BIO* input)
{
    return {PEM_read_bio_X509(input, nullptr, nullptr, nullptr), &X509_free};
}

/** Every certificate of the file, in its order. */
std::vector<CertificatePtr> ReadCertificates(const std::string& file)
{
    const Contents contents(file);
    const BioPtr input = contents.Open();
    ERR_clear_error();
    std::vector<CertificatePtr> certificates;
    while (CertificatePtr certificate = NextCertificate(input.get()))
    {
        certificates.push_back(std::move(certificate));
    }
    // The end of the input is reported like a file without anything in it.
    const bool ended = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    if (certificates.empty() || !ended)
    {
        const std::string why = certificates.empty() && ended ? "" : " (" + LastError() + ")";
        ERR_clear_error();
        throw Unusable("holds no sound certificate" + why + ": it has to be PEM, -----BEGIN CERTIFICATE-----");
    }
    ERR_clear_error();
    return certificates;
}

/** Instead of the library's own, which asks at the terminal. */
int NoPassphrase(char*, int, int, void* asked)
{
    *static_cast<bool*>(asked) = true;
    return 0;
}

KeyPtr ReadKey(const std::string& file)
{
    const Contents contents(file);
    const BioPtr input = contents.Open();
    bool encrypted = false;
    ERR_clear_error();
    KeyPtr key(PEM_read_bio_PrivateKey(input.get(), nullptr, &NoPassphrase, &encrypted), &EVP_PKEY_free);
    if (!key)
    {
        ERR_clear_error();
        throw Unusable(
            encrypted ? "is protected by a passphrase: write it without one, openssl pkey -in FILE -out NEW"
                      : "holds no private key: it has to be PEM, -----BEGIN PRIVATE KEY-----");
    }
    return key;
}

std::int64_t NotAfter(const X509* certificate)
{
    return SecondsOf(X509_get0_notAfter(certificate));
}

/** Reads the files into a context and collects what is wrong with them. */
class Reader
{
  public:
    explicit Reader(const TlsFiles& files)
    {
        m_material->files = files;
        m_material->context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(Context(), TLS1_2_VERSION);
        SSL_CTX_set_options(Context(), SSL_OP_NO_RENEGOTIATION);
        m_material->context->set_verify_mode(asio::ssl::verify_peer);
        Use(&TlsFiles::caFile, [this](const std::string& file) { UseAuthorities(file); });
        Use(&TlsFiles::certificateFile, [this](const std::string& file) { UseCertificate(file); });
        Use(&TlsFiles::keyFile, [this](const std::string& file) { UseKey(file); });
        if (files.caFile.empty())
        {
            m_material->context->set_default_verify_paths();
        }
    }

    const std::vector<TlsFault>& Faults() const { return m_faults; }
    std::shared_ptr<const TlsMaterial> Material() const { return m_material; }

  private:
    SSL_CTX* Context() const { return m_material->context->native_handle(); }

    void Use(std::string TlsFiles::*which, const std::function<void(const std::string& file)>& use)
    {
        const std::string& file = m_material->files.*which;
        try
        {
            if (!file.empty())
            {
                use(file);
            }
        }
        catch (const Unusable& fault)
        {
            m_faults.push_back({which, fault.what()});
        }
    }

    void UseAuthorities(const std::string& file)
    {
        X509_STORE* store = SSL_CTX_get_cert_store(Context());
        for (const CertificatePtr& certificate : ReadCertificates(file))
        {
            X509_STORE_add_cert(store, certificate.get());
            std::int64_t& earliest = m_material->authorityNotAfter;
            const std::int64_t notAfter = NotAfter(certificate.get());
            earliest = earliest == 0 ? notAfter : std::min(earliest, notAfter);
        }
    }

    void UseCertificate(const std::string& file)
    {
        const std::vector<CertificatePtr> chain = ReadCertificates(file);
        if (SSL_CTX_use_certificate(Context(), chain.front().get()) != 1)
        {
            throw Unusable("cannot be used: " + LastError());
        }
        for (std::size_t i = 1; i < chain.size(); ++i)
        {
            SSL_CTX_add1_chain_cert(Context(), chain[i].get());
        }
        m_material->clientNotAfter = NotAfter(chain.front().get());
    }

    void UseKey(const std::string& file)
    {
        const KeyPtr key = ReadKey(file);
        const X509* certificate = SSL_CTX_get0_certificate(Context());
        if (certificate != nullptr && X509_check_private_key(certificate, key.get()) != 1)
        {
            ERR_clear_error();
            throw Unusable(
                "does not belong to the certificate " + m_material->files.certificateFile +
                ": they have to be made as a pair and replaced together");
        }
        if (SSL_CTX_use_PrivateKey(Context(), key.get()) != 1)
        {
            throw Unusable("cannot be used: " + LastError());
        }
    }

    const std::shared_ptr<TlsMaterial> m_material = std::make_shared<TlsMaterial>();
    std::vector<TlsFault> m_faults;
};

} // namespace

std::vector<TlsFault> FindTlsFaults(const TlsFiles& files)
{
    return Reader(files).Faults();
}

std::shared_ptr<const TlsMaterial> ReadTlsMaterial(const TlsFiles& files)
{
    const Reader reader(files);
    std::string problems;
    for (const TlsFault& fault : reader.Faults())
    {
        problems += (problems.empty() ? "" : "; ") + files.*fault.file + " " + fault.why;
    }
    if (!problems.empty())
    {
        throw RmqConnectionException("TLS: " + problems);
    }
    return reader.Material();
}

std::int64_t SecondsOf(const ASN1_TIME* time)
{
    std::tm parts{};
    return time != nullptr && ASN1_TIME_to_tm(time, &parts) == 1 ? ::timegm(&parts) : 0;
}

} // namespace VtxQel
