/*
 * Gives each OpenSSL object type used here a std::unique_ptr alias whose deleter calls that type's
 * own free function, so a handle is released once on every exit path. One macro makes a deleter
 * struct and a Ptr alias per type. A certificate stack gets a hand-written deleter because the
 * certificates it holds must be freed too.
 */
#pragma once
// OpenSSL handles owned by std::unique_ptr. Ownership handed to OpenSSL is written out with
// release() at the call; every result is wrapped at once.
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Expands to NameDeleter and NamePtr; for example EVP_PKEY gives EVP_PKEYDeleter and EVP_PKEYPtr,
// which calls EVP_PKEY_free on reset or destruction.
#define VLMR_OPENSSL_HANDLE(Name, Type, FreeFunction)          \
  struct Name##Deleter {                                       \
    void operator()(Type* p) const { FreeFunction(p); }        \
  };                                                           \
  using Name##Ptr = std::unique_ptr<Type, Name##Deleter>

VLMR_OPENSSL_HANDLE(EVP_PKEY, EVP_PKEY, EVP_PKEY_free);
VLMR_OPENSSL_HANDLE(EVP_PKEY_CTX, EVP_PKEY_CTX, EVP_PKEY_CTX_free);
VLMR_OPENSSL_HANDLE(X509, X509, X509_free);
VLMR_OPENSSL_HANDLE(X509_NAME, X509_NAME, X509_NAME_free);
VLMR_OPENSSL_HANDLE(X509_EXTENSION, X509_EXTENSION, X509_EXTENSION_free);
VLMR_OPENSSL_HANDLE(PKCS12, PKCS12, PKCS12_free);
VLMR_OPENSSL_HANDLE(CMS_ContentInfo, CMS_ContentInfo, CMS_ContentInfo_free);
// BIO_free_all frees the whole chain of BIOs pushed onto this one, not only its head.
VLMR_OPENSSL_HANDLE(BIO, BIO, BIO_free_all);
VLMR_OPENSSL_HANDLE(BIGNUM, BIGNUM, BN_free);
VLMR_OPENSSL_HANDLE(ASN1_INTEGER, ASN1_INTEGER, ASN1_INTEGER_free);
VLMR_OPENSSL_HANDLE(ASN1_TIME, ASN1_TIME, ASN1_TIME_free);
VLMR_OPENSSL_HANDLE(GENERAL_NAMES, GENERAL_NAMES, GENERAL_NAMES_free);
VLMR_OPENSSL_HANDLE(GENERAL_NAME, GENERAL_NAME, GENERAL_NAME_free);
VLMR_OPENSSL_HANDLE(ASN1_OCTET_STRING, ASN1_OCTET_STRING, ASN1_OCTET_STRING_free);
VLMR_OPENSSL_HANDLE(ASN1_IA5STRING, ASN1_IA5STRING, ASN1_IA5STRING_free);

// A stack of certificates together with the certificates it holds.
struct X509StackDeleter {
  // sk_X509_pop_free calls X509_free on each certificate and then frees the stack, so the stack
  // owns its entries.
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

#undef VLMR_OPENSSL_HANDLE
