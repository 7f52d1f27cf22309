// The plug-in as a browser drives it: exports, instances, the scriptable
// object and its 19 methods, through the dlopen'd libnpPaxlet.so.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Fixture.h"
#include "NpapiHost.h"
#include "paxlet/Providers.h"

using nphost::Browser;
using nphost::CallResult;
using nphost::Value;

namespace {

// Each test runs on top of ProfileTest's setup with its own Browser, whose library SetUp
// initializes, and a list of scriptable objects that TearDown releases.
class PluginTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    // Clearing both display variables before Initialize means the plug-in starts with no display
    // to open a dialog on.
    unsetenv("DISPLAY");  // no selection dialog may wait for a user
    unsetenv("WAYLAND_DISPLAY");
    // A fatal failure here stops the test body from running, so every test can use Plugin()'s
    // callbacks without checking them.
    ASSERT_EQ(NPERR_NO_ERROR, browser.Initialize());
  }
  // The held objects are released before ProfileTest::TearDown. browser is still a live member at
  // this point, because members are destroyed only after TearDown returns.
  void TearDown() override {
    for (NPObject* obj : held) Browser::Release(obj);
    held.clear();
    ProfileTest::TearDown();
  }
  // An instance's scriptable object, released at the end of the test.
  NPObject* Object(NPP npp) {
    // ScriptableObject hands over a reference the caller owns. A null result is not recorded, so
    // TearDown never passes null to Release.
    NPObject* obj = browser.ScriptableObject(npp);
    if (obj) held.push_back(obj);
    return obj;
  }
  // The instance made here is never destroyed by the test. Only its object's reference is tracked,
  // through held.
  NPObject* NewObject() { return Object(browser.NewInstance()); }
  // EXPECT rather than ASSERT is used because gtest's fatal asserts need a void function. On
  // failure the text, possibly empty, is still returned and the failure is recorded.
  std::string LastErrorDesc(NPObject* obj) {
    CallResult r = browser.Call(obj, "GetLastErrorDesc", {});
    EXPECT_TRUE(r.bOk && r.bIsString);
    return r.strValue;
  }
  // An RSA signing certificate "Alice" in the user's store with its key.
  void AddSigner() {
    // The certificate carries only the digital-signature key usage. AddToMy stores it under the
    // default software provider in container "sign-alice" as an AT_SIGNATURE key.
    pkitest::CertSpec certSpec;
    certSpec.subject = {{"C", "CN"}, {"O", "Plugin Test"}, {"CN", "Alice"}};
    certSpec.keyUsage = pkitest::kDigitalSignature;
    AddToMy(pkitest::IssueSelfSigned(certSpec), paxlet::kDefaultSoftwareProvider, "sign-alice", AT_SIGNATURE);
  }

  // browser is declared before held, so held is destroyed first and browser last.
  Browser browser;
  std::vector<NPObject*> held;
};

// ---- exports ----------------------------------------------------------------

TEST_F(PluginTest, BrowserTableSizeAndVersionDecideTheAnswer) {
  using InitFn = NPError (*)(NPNetscapeFuncs*, NPPluginFuncs*);
  // NP_Initialize is called directly, not through Browser::Initialize, so each row's size and
  // version reach the plug-in exactly as written. The plug-in table is passed as null, and the
  // rows expecting NPERR_NO_ERROR require that to be accepted.
  auto init = reinterpret_cast<InitFn>(browser.Symbol("NP_Initialize"));
  // The rows pin the boundaries. kMinBrowserFuncsSize is accepted and one byte less, or zero, is
  // an invalid table. Version 0x0100 is incompatible while 0x00FF is still accepted.
  struct Row {
    uint16_t size;
    uint16_t version;
    NPError expected;
  } rows[] = {
      {sizeof(NPNetscapeFuncs), 22, NPERR_NO_ERROR},
      {kMinBrowserFuncsSize, 0x0016, NPERR_NO_ERROR},  // just the standard table
      {kMinBrowserFuncsSize - 1, 0x0016, NPERR_INVALID_FUNCTABLE_ERROR},
      {sizeof(NPNetscapeFuncs), 0x0100, NPERR_INCOMPATIBLE_VERSION_ERROR},
      {sizeof(NPNetscapeFuncs), 0x00FF, NPERR_NO_ERROR},
      {0, 22, NPERR_INVALID_FUNCTABLE_ERROR},
  };
  // Each row starts from a fresh copy of the standard table, so no change from the previous row
  // carries over.
  for (const Row& row : rows) {
    NPNetscapeFuncs table = browser.Table();
    table.size = row.size;
    table.version = row.version;
    EXPECT_EQ(row.expected, init(&table, nullptr)) << row.size << " " << row.version;
  }
  EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, init(nullptr, nullptr));
  // The test ends with a successful standard Initialize, leaving the plug-in initialized with
  // Browser's own tables for later use and TearDown.
  ASSERT_EQ(NPERR_NO_ERROR, browser.Initialize());
}

TEST_F(PluginTest, ShortPluginTableIsRefusedAndLeftUnchanged) {
  auto entry = reinterpret_cast<NPError (*)(NPPluginFuncs*)>(browser.Symbol("NP_GetEntryPoints"));
  NPPluginFuncs table;
  // The fill pattern makes any byte the plug-in writes show up in the memcmp below, including the
  // size field.
  std::memset(&table, 0xAB, sizeof table);
  table.size = kMinPluginFuncsSize - 1;
  NPPluginFuncs before = table;
  EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, entry(&table));
  EXPECT_EQ(0, std::memcmp(&before, &table, sizeof table));
  EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, entry(nullptr));

  // Exactly the callbacks up to NPP_SetValue are filled; later entries stay.
  table.size = kMinPluginFuncsSize;
  // At exactly the minimum size the table is accepted, and the version and callbacks are filled
  // in.
  EXPECT_EQ(NPERR_NO_ERROR, entry(&table));
  EXPECT_EQ(22, table.version);
  EXPECT_NE(nullptr, table.newp);
  EXPECT_NE(nullptr, table.getvalue);
  // javaClass lies inside the filled range and is written as null rather than left holding the
  // fill pattern.
  EXPECT_EQ(nullptr, table.javaClass);
  // Everything from gotfocus to the end of the struct must still equal the fill bytes copied into
  // before.
  EXPECT_EQ(0, std::memcmp(&before.gotfocus, &table.gotfocus, sizeof table - offsetof(NPPluginFuncs, gotfocus)));
}

TEST_F(PluginTest, LibraryIdentification) {
  auto mime = reinterpret_cast<const char* (*)()>(browser.Symbol("NP_GetMIMEDescription"));
  // The MIME description is the same before and after Shutdown, so it does not depend on the
  // plug-in being initialized.
  EXPECT_STREQ("application/npPaxlet:*:npPaxlet certificate utilities", mime());
  ASSERT_EQ(NPERR_NO_ERROR, browser.Shutdown());
  EXPECT_STREQ("application/npPaxlet:*:npPaxlet certificate utilities", mime());
  // The plug-in is initialized again so the rest of the test and TearDown find it in its normal
  // state.
  ASSERT_EQ(NPERR_NO_ERROR, browser.Initialize());

  auto getValue = reinterpret_cast<NPError (*)(void*, NPPVariable, void*)>(browser.Symbol("NP_GetValue"));
  const char* text = nullptr;
  // NP_GetValue answers the name and description with a null instance. The window bool query is a
  // generic error here, as it is per instance.
  ASSERT_EQ(NPERR_NO_ERROR, getValue(nullptr, NPPVpluginNameString, &text));
  EXPECT_STREQ("NPRuntimeTest", text);
  ASSERT_EQ(NPERR_NO_ERROR, getValue(nullptr, NPPVpluginDescriptionString, &text));
  EXPECT_STREQ("NPRuntime scriptability API test plugin", text);
  EXPECT_EQ(NPERR_GENERIC_ERROR, getValue(nullptr, NPPVpluginWindowBool, &text));
  for (const char* name : {"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown", "NP_GetMIMEDescription", "NP_Install"})
    EXPECT_NE(nullptr, browser.Symbol(name)) << name;
  // The agent stays inside the library.
  EXPECT_EQ(nullptr, browser.Symbol("_ZN12CCryptoAgentC1Ev"));
}

// ---- instances ----------------------------------------------------------------

TEST_F(PluginTest, CallbacksWithoutAnInstance) {
  // Every callback given a null instance answers NPERR_INVALID_INSTANCE_ERROR. The void callbacks
  // below need only return, and event answers 0.
  NPPluginFuncs& f = browser.Plugin();
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.newp(nullptr, nullptr, 1, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.destroy(nullptr, nullptr));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.setwindow(nullptr, nullptr));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.newstream(nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.destroystream(nullptr, nullptr, 0));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.setvalue(nullptr, NPNVxDisplay, nullptr));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.writeready(nullptr, nullptr));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.write(nullptr, nullptr, 0, 10, nullptr));
  void* value = nullptr;
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.getvalue(nullptr, NPPVpluginScriptableNPObject, &value));
  // This instance never went through NPP_New, so pdata is null. getvalue then answers a generic
  // error, unlike NP_GetValue's null-instance answer above.
  NPP_t bare{nullptr, nullptr};  // no NPP_New: no CPlugin
  EXPECT_EQ(NPERR_GENERIC_ERROR, f.getvalue(&bare, NPPVpluginNameString, &value));
  f.asfile(nullptr, nullptr, nullptr);
  f.print(nullptr, nullptr);
  f.urlnotify(nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(0, f.event(nullptr, nullptr));
}

TEST_F(PluginTest, InstanceCallbacksAndValues) {
  NPError err = -1;
  // err starts at -1 so the check proves NewInstance actually wrote it.
  NPP npp = browser.NewInstance(&err);
  ASSERT_EQ(NPERR_NO_ERROR, err);
  ASSERT_NE(nullptr, npp->pdata);
  NPPluginFuncs& f = browser.Plugin();
  char buffer[16] = {};
  // writeready offers a fixed capacity. write reports every offered byte as taken: 16 of 16 here,
  // though the buffer goes nowhere.
  EXPECT_EQ(0x0FFFFFFF, f.writeready(npp, nullptr));
  EXPECT_EQ(16, f.write(npp, nullptr, 0, 16, buffer));
  EXPECT_EQ(NPERR_NO_ERROR, f.setwindow(npp, nullptr));

  const char* text = nullptr;
  EXPECT_EQ(NPERR_NO_ERROR, f.getvalue(npp, NPPVpluginNameString, &text));
  EXPECT_STREQ("NPRuntimeTest", text);
  EXPECT_EQ(NPERR_NO_ERROR, f.getvalue(npp, NPPVpluginDescriptionString, &text));
  EXPECT_STREQ("NPRuntime scriptability API test plugin", text);
  NPBool bXEmbed = false;
  EXPECT_EQ(NPERR_NO_ERROR, f.getvalue(npp, NPPVpluginNeedsXEmbed, &bXEmbed));
  EXPECT_TRUE(bXEmbed);
  // bWindow is preset to 7, but only the return code is checked.
  NPBool bWindow = 7;
  EXPECT_EQ(NPERR_GENERIC_ERROR, f.getvalue(npp, NPPVpluginWindowBool, &bWindow));

  // The same object each time, one more reference per request; the
  // instance holds its own.
  NPObject* first = Object(npp);
  ASSERT_NE(nullptr, first);
  // A count of 2 is the instance's own reference plus the one Object recorded in held. The second
  // request adds one for 3.
  EXPECT_EQ(2u, Browser::RefCount(first));
  NPObject* second = Object(npp);
  EXPECT_EQ(first, second);
  EXPECT_EQ(3u, Browser::RefCount(first));
  // Destroying the instance clears pdata and drops only the instance's reference. The two
  // references in held remain, which TearDown then releases.
  EXPECT_EQ(NPERR_NO_ERROR, browser.DestroyInstance(npp));
  EXPECT_EQ(nullptr, npp->pdata);
  EXPECT_EQ(2u, Browser::RefCount(first));
}

TEST_F(PluginTest, DestroyingAnInstanceWithoutObjectReleasesNothing) {
  NPP npp = browser.NewInstance();
  EXPECT_EQ(NPERR_NO_ERROR, browser.DestroyInstance(npp));
  EXPECT_EQ(nullptr, npp->pdata);
  // The second destroy finds pdata already null and still answers NPERR_NO_ERROR.
  EXPECT_EQ(NPERR_NO_ERROR, browser.DestroyInstance(npp));  // already gone: nothing to do
}

// ---- the scriptable object -----------------------------------------------------

const char* const kMethods[] = {"SelectSignCert",
                                "GetSignCertInfo",
                                "ValidatePin",
                                "SignMsgPKCS7",
                                "VerifyMsgSignaturePKCS7Detached",
                                "SignFilePKCS7Detached",
                                "VerifyFileSignaturePKCS7Detached",
                                "SelectEncryptCert",
                                "SetEncryptCert",
                                "GetEncryptCertInfo",
                                "EncryptMsgCMSEnvelope",
                                "DecryptMsgCMSEnvelope",
                                "GenSymKey",
                                "SymEncryptMessage",
                                "SymDecryptMessage",
                                "SymEncryptFile",
                                "SymDecryptFile",
                                "GetSealImage",
                                "GetLastErrorDesc"};

TEST_F(PluginTest, MethodsAndNoProperties) {
  NPObject* obj = NewObject();
  ASSERT_NE(nullptr, obj);
  // Method names match exactly, and no name is ever a property.
  for (const char* name : kMethods) {
    EXPECT_TRUE(obj->_class->hasMethod(obj, Browser::Id(name))) << name;
    EXPECT_FALSE(obj->_class->hasProperty(obj, Browser::Id(name))) << name;
  }
  // Case, a trailing space, an empty name and a common script name are all rejected.
  for (const char* name : {"selectSignCert", "getlasterrordesc", "SelectSignCert ", "", "toString"})
    EXPECT_FALSE(obj->_class->hasMethod(obj, Browser::Id(name))) << name;
  NPVariant value;
  VOID_TO_NPVARIANT(value);
  EXPECT_FALSE(obj->_class->getProperty(obj, Browser::Id("SelectSignCert"), &value));
  EXPECT_FALSE(obj->_class->setProperty(obj, Browser::Id("x"), &value));
  EXPECT_FALSE(obj->_class->removeProperty(obj, Browser::Id("x")));
  // invoke refuses a name that hasMethod rejects and leaves value untouched.
  EXPECT_FALSE(obj->_class->invoke(obj, Browser::Id("selectSignCert"), nullptr, 0, &value));

  // The default method always answers this fixed string.
  CallResult r = browser.CallDefault(obj);
  ASSERT_TRUE(r.bOk);
  EXPECT_EQ("default method return val", r.strValue);
}

TEST_F(PluginTest, FreshAgentDescribesSuccess) {
  std::string desc = LastErrorDesc(NewObject());
  // The last 13 characters are one newline plus the 12 of "(0x00000000)": "(", "0x", eight digits
  // and ")".
  EXPECT_EQ("\n(0x00000000)", desc.substr(desc.size() - 13)) << desc;
}

TEST_F(PluginTest, FailureIsAnExceptionAndLastErrorDescribesIt) {
  NPObject* obj = NewObject();
  // A library name that does not exist makes GetSealImage fail. The failure surfaces as bOk false
  // with an exception message set.
  CallResult r = browser.Call(obj, "GetSealImage", {Value::Str("libNoSuchModule.so")});
  EXPECT_FALSE(r.bOk);
  EXPECT_FALSE(r.strException.empty());
  std::string failure = LastErrorDesc(obj);
  EXPECT_EQ(std::string::npos, failure.find("(0x00000000)")) << failure;
  EXPECT_NE(std::string::npos, failure.find("\n(0x")) << failure;
  // Asking again, or after a refused call, still describes that failure.
  EXPECT_EQ(failure, LastErrorDesc(obj));
  // Calls refused by the argument check leave the stored failure alone. GetLastErrorDesc takes no
  // argument, and SignMsgPKCS7's third argument must be a boolean, not Int(1).
  EXPECT_FALSE(browser.Call(obj, "GetLastErrorDesc", {Value::Str("x")}).bOk);
  EXPECT_FALSE(browser.Call(obj, "SignMsgPKCS7", {Value::Str("m"), Value::Str("SHA-256"), Value::Int(1)}).bOk);
  EXPECT_EQ(failure, LastErrorDesc(obj));
}

// Each method's argument types, in order: S script string, B script boolean.
struct Signature {
  const char* name;
  const char* types;
};
const Signature kSignatures[] = {{"SelectSignCert", "SSSS"},
                                 {"GetSignCertInfo", "S"},
                                 {"ValidatePin", "S"},
                                 {"SignMsgPKCS7", "SSB"},
                                 {"VerifyMsgSignaturePKCS7Detached", "SS"},
                                 {"SignFilePKCS7Detached", "SS"},
                                 {"VerifyFileSignaturePKCS7Detached", "SS"},
                                 {"SelectEncryptCert", "SSSS"},
                                 {"SetEncryptCert", "S"},
                                 {"GetEncryptCertInfo", "S"},
                                 {"EncryptMsgCMSEnvelope", "SS"},
                                 {"DecryptMsgCMSEnvelope", "SS"},
                                 {"GenSymKey", "S"},
                                 {"SymEncryptMessage", "SSS"},
                                 {"SymDecryptMessage", "SSS"},
                                 {"SymEncryptFile", "SSSS"},
                                 {"SymDecryptFile", "SSSS"},
                                 {"GetSealImage", "S"},
                                 {"GetLastErrorDesc", ""}};

// These values only need to pass the type check. Whenever any other argument is wrong, the agent
// is never reached.
Value Good(char type) { return type == 'B' ? Value::Bool(false) : Value::Str("x"); }

// Every wrong type in every position, one argument too few and one too
// many: an exception, and the agent is not called (its last result stays).
TEST_F(PluginTest, EveryWrongArgumentIsRefusedWithoutCallingTheAgent) {
  NPObject* obj = NewObject();
  // other serves only as an object-typed wrong argument. Its reference count shows whether the
  // plug-in keeps arguments.
  NPObject* other = NewObject();
  // The failing call sets a non-zero last result first. Any refused call below that did reach the
  // agent would replace it, and baseline would no longer match.
  ASSERT_FALSE(browser.Call(obj, "GetSealImage", {Value::Str("libNoSuchModule.so")}).bOk);
  const std::string baseline = LastErrorDesc(obj);
  int nCalls = 0;
  for (const Signature& sig : kSignatures) {
    const std::string types = sig.types;
    std::vector<Value> good;
    for (char t : types) good.push_back(Good(t));
    for (size_t pos = 0; pos < types.size(); ++pos) {
      // There are six wrong values per position. The last one is the other script type: the string
      // "true" where a boolean belongs, and true where a string belongs.
      std::vector<Value> wrongs = {Value::Void(),        Value::Null(),
                                   Value::Int(1),        Value::Double(1.5),
                                   Value::Object(other), types[pos] == 'B' ? Value::Str("true") : Value::Bool(true)};
      for (const Value& wrong : wrongs) {
        std::vector<Value> args = good;
        args[pos] = wrong;
        CallResult r = browser.Call(obj, sig.name, args);
        EXPECT_FALSE(r.bOk) << sig.name << " position " << pos << " type " << wrong.v.type;
        ++nCalls;
      }
    }
    // fewer drops the last argument. GetLastErrorDesc has none to drop, so its short call is
    // skipped, while the long call still gives it one argument.
    std::vector<Value> fewer(good.begin(), good.end() - (good.empty() ? 0 : 1));
    if (!good.empty()) {
      EXPECT_FALSE(browser.Call(obj, sig.name, fewer).bOk) << sig.name << " short";
    }
    std::vector<Value> more = good;
    more.push_back(Value::Str("extra"));
    EXPECT_FALSE(browser.Call(obj, sig.name, more).bOk) << sig.name << " long";
  }
  // The signatures hold 41 argument positions, so the loop makes 41 × 6 = 246 wrong-type calls.
  EXPECT_GT(nCalls, 150);
  EXPECT_EQ(baseline, LastErrorDesc(obj));
  // The count covers other's instance reference plus the one in held. A plug-in that kept any
  // argument would raise it.
  EXPECT_EQ(1u + 1u, Browser::RefCount(other));  // arguments are not kept
}

TEST_F(PluginTest, SymmetricRoundTripThroughScriptStrings) {
  NPObject* obj = NewObject();
  CallResult key = browser.Call(obj, "GenSymKey", {Value::Str("SM4")});
  ASSERT_TRUE(key.bOk) << LastErrorDesc(obj);
  // GenSymKey answers its key as a script string, which the test expects to be exactly 64
  // characters long.
  ASSERT_EQ(64u, key.strValue.size());
  // In the third row, the 5 input bytes a, FF, FE, b, C3 come back as a, U+FFFD, U+FFFD, b,
  // U+FFFD. Each invalid byte, and the C3 cut off at the end, becomes one three-byte replacement.
  struct Row {
    const char* label;
    std::string plain;
    std::string expected;  // what decryption gives back
  } rows[] = {
      {"chinese", "招标文件 第1页", "招标文件 第1页"},
      {"empty", "", ""},
      // Bytes that are not UTF-8 reach the agent as U+FFFD.
      {"invalid utf-8",
       std::string("a\xff\xfe"
                   "b\xc3",
                   5),
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    CallResult enc =
        browser.Call(obj, "SymEncryptMessage", {Value::Str(row.plain), Value::Str("SM4"), Value::Str(key.strValue)});
    // Empty plaintext may be refused. If it is accepted, it must still decrypt back to an empty
    // string.
    if (row.plain.empty()) {
      // The agent decides about empty input; either way an answer.
      if (!enc.bOk) continue;
    }
    ASSERT_TRUE(enc.bOk) << row.label << ": " << LastErrorDesc(obj);
    CallResult dec =
        browser.Call(obj, "SymDecryptMessage", {Value::Str(enc.strValue), Value::Str("SM4"), Value::Str(key.strValue)});
    ASSERT_TRUE(dec.bOk) << row.label << ": " << LastErrorDesc(obj);
    EXPECT_EQ(row.expected, dec.strValue) << row.label;
  }
  // An empty algorithm name goes through as an empty string: the agent (not
  // the argument check, which would leave the last result at 0) refuses it.
  EXPECT_FALSE(browser.Call(obj, "GenSymKey", {Value::Str("")}).bOk);
  EXPECT_NE(std::string::npos, LastErrorDesc(obj).find("(0x80070057)")) << LastErrorDesc(obj);
  // Every block the plug-in took from NPN_MemAlloc has been given back, including those behind
  // returned strings.
  EXPECT_EQ(0, Browser::OutstandingAllocations());
}

TEST_F(PluginTest, HugeStringIsAnsweredWithoutCrash) {
  NPObject* obj = NewObject();
  CallResult key = browser.Call(obj, "GenSymKey", {Value::Str("SM4")});
  ASSERT_TRUE(key.bOk);
  // 16u << 20 is 16,777,216 bytes. Either a same-size round trip or a refusal that carries a code
  // passes.
  std::string huge(16u << 20, 'A');
  CallResult enc =
      browser.Call(obj, "SymEncryptMessage", {Value::Str(huge), Value::Str("SM4"), Value::Str(key.strValue)});
  if (enc.bOk) {
    CallResult dec =
        browser.Call(obj, "SymDecryptMessage", {Value::Str(enc.strValue), Value::Str("SM4"), Value::Str(key.strValue)});
    ASSERT_TRUE(dec.bOk);
    EXPECT_EQ(huge.size(), dec.strValue.size());
  } else {
    EXPECT_NE(std::string::npos, LastErrorDesc(obj).find("(0x")) << "a refusal is described";
  }
  // A huge name is just not a method.
  EXPECT_FALSE(obj->_class->hasMethod(obj, Browser::Id(std::string(1u << 20, 'S'))));
}

TEST_F(PluginTest, TwoInstancesKeepTheirOwnSelection) {
  // The signer goes into the store before either object exists, so both instances see the same
  // store.
  AddSigner();
  NPObject* first = NewObject();
  NPObject* second = NewObject();
  ASSERT_NE(first, second);
  CallResult sel =
      browser.Call(first, "SelectSignCert", {Value::Str("CN=Alice"), Value::Str(""), Value::Str(""), Value::Str("")});
  ASSERT_TRUE(sel.bOk) << LastErrorDesc(first);
  EXPECT_TRUE(sel.bIsBool && sel.bValue);

  CallResult cn = browser.Call(first, "GetSignCertInfo", {Value::Str("SubjectCN")});
  ASSERT_TRUE(cn.bOk);
  EXPECT_EQ("Alice", cn.strValue);
  // Selection is per instance. The second object has selected nothing, so it fails with its own
  // code.
  EXPECT_FALSE(browser.Call(second, "GetSignCertInfo", {Value::Str("SubjectCN")}).bOk);
  EXPECT_NE(std::string::npos, LastErrorDesc(second).find("(0xa0072001)"));

  // The first signs with its selection; the signature verifies through the
  // second (verification needs no selection).
  CallResult sig =
      browser.Call(first, "SignMsgPKCS7", {Value::Str("报价 100"), Value::Str("SHA-256"), Value::Bool(false)});
  ASSERT_TRUE(sig.bOk) << LastErrorDesc(first);
  CallResult ok =
      browser.Call(second, "VerifyMsgSignaturePKCS7Detached", {Value::Str(sig.strValue), Value::Str("报价 100")});
  ASSERT_TRUE(ok.bOk) << LastErrorDesc(second);
  EXPECT_TRUE(ok.bIsBool && ok.bValue);
  CallResult bad =
      browser.Call(second, "VerifyMsgSignaturePKCS7Detached", {Value::Str(sig.strValue), Value::Str("报价 900")});
  // Either an exception or a false answer is accepted for the altered message.
  EXPECT_FALSE(bad.bOk && bad.bValue);
}

TEST_F(PluginTest, RetainedObjectOutlivesItsInstance) {
  NPP npp = browser.NewInstance();
  // The object is taken directly, not through Object, so TearDown does not release it and the test
  // releases it itself.
  NPObject* obj = browser.ScriptableObject(npp);
  ASSERT_NE(nullptr, obj);
  ASSERT_EQ(NPERR_NO_ERROR, browser.DestroyInstance(npp));
  // Only the test's reference is left after destroy, yet the object still answers calls.
  EXPECT_EQ(1u, Browser::RefCount(obj));
  CallResult key = browser.Call(obj, "GenSymKey", {Value::Str("3DES")});
  EXPECT_TRUE(key.bOk);
  EXPECT_TRUE(browser.Call(obj, "GetLastErrorDesc", {}).bOk);
  Browser::Release(obj);  // the last reference: object and agent go
  EXPECT_EQ(0, Browser::OutstandingAllocations());
}

// With the trace on, what a page encrypts and the keys it uses stay out of
// the trace: the parameters and results the operation table marks secret are
// logged as "not shown", the others as they are.
TEST_F(PluginTest, TraceHoldsNoPlaintextOrKey) {
  // The trace settings are read during initialization, so the plug-in is shut down and initialized
  // again with them set.
  const std::string strTrace = m_home + "/plugin-trace.log";
  ASSERT_EQ(NPERR_NO_ERROR, browser.Shutdown());
  setenv("PAXLET_TRACE_FLAGS", "f", 1);
  setenv("PAXLET_TRACE_FILE", strTrace.c_str(), 1);
  const NPError err = browser.Initialize();
  // The variables are unset before err is checked. They are cleaned even if the ASSERT ends the
  // test, and later initializations run without the trace.
  unsetenv("PAXLET_TRACE_FLAGS");
  unsetenv("PAXLET_TRACE_FILE");
  ASSERT_EQ(NPERR_NO_ERROR, err);

  pkitest::CertSpec recipientSpec;
  recipientSpec.subject = {{"CN", "Trace Recipient"}};
  recipientSpec.keyUsage = pkitest::kKeyEncipherment;
  const paxlet::Bytes der = pkitest::IssueSelfSigned(recipientSpec).Der();
  // EVP_EncodeBlock returns the encoded length without a terminator, and resize trims the string
  // to that length. For example, 1,000 DER bytes give 4 × 334 = 1,336 characters.
  std::string strCert(4 * ((der.size() + 2) / 3), '\0');
  strCert.resize(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&strCert[0]), der.data(), static_cast<int>(der.size())));

  NPObject* obj = NewObject();
  // The recipient certificate is needed for EncryptMsgCMSEnvelope below to have someone to encrypt
  // to.
  CallResult set = browser.Call(obj, "SetEncryptCert", {Value::Str(strCert)});
  ASSERT_TRUE(set.bOk && set.bValue) << LastErrorDesc(obj);
  CallResult key = browser.Call(obj, "GenSymKey", {Value::Str("SM4")});
  ASSERT_TRUE(key.bOk) << LastErrorDesc(obj);

  // The texts are distinctive, so a match in the log can only come from them.
  const std::string strEnvelopeText = "envelope plaintext 4f1c9e";
  const std::string strSymText = "symmetric plaintext 8d27b0";
  struct Case {
    const char* method;
    std::vector<Value> args;
  } cases[] = {
      {"EncryptMsgCMSEnvelope", {Value::Str(strEnvelopeText), Value::Str("3DES")}},
      {"SymEncryptMessage", {Value::Str(strSymText), Value::Str("SM4"), Value::Str(key.strValue)}},
  };
  for (const Case& c : cases) {
    CallResult r = browser.Call(obj, c.method, c.args);
    ASSERT_TRUE(r.bOk && r.bIsString) << c.method << ": " << LastErrorDesc(obj);
  }
  // The shutdown closes the trace file, so its whole content can be read below.
  ASSERT_EQ(NPERR_NO_ERROR, browser.Shutdown());  // closes the trace file

  std::ifstream in(strTrace);
  const std::string strLog((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The trace is on and covers both calls; "SM4" and "3DES" are logged as
  // they are, the secrets are not.
  EXPECT_NE(std::string::npos, strLog.find("EncryptMsgCMSEnvelope - Parameter[1]: 3DES")) << strLog;
  EXPECT_NE(std::string::npos, strLog.find("SymEncryptMessage - Parameter[1]: SM4")) << strLog;
  EXPECT_NE(std::string::npos, strLog.find("SymEncryptMessage - Parameter (secret, not shown)[0]")) << strLog;
  // Neither plaintext nor the key string may appear anywhere in the log.
  for (const std::string& secret : {strEnvelopeText, strSymText, key.strValue})
    EXPECT_EQ(std::string::npos, strLog.find(secret)) << secret;
  // The plug-in is initialized again, now without the trace variables, for TearDown.
  ASSERT_EQ(NPERR_NO_ERROR, browser.Initialize());
}

}  // namespace
