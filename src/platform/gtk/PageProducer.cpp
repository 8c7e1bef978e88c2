/*
 * Defines a GObject type whose only state is a string property, "html-doc", naming a compiled-in
 * resource, and turns that name into the template's lines. The property setter replaces the stored
 * copy and frees the old one, and finalize frees the last. LoadTemplate registers the resources
 * itself before each lookup, so callers need no particular order of calls. LinesOf gives no lines
 * while the property is unset.
 */
#include "platform/gtk/PageProducer.h"

#include <gio/gio.h>

#include <mutex>
#include <stdexcept>

extern "C" void nolva_register_resource(void);

struct _NolvaPageProducer {
  GObject parent_instance;
  char* html_doc;
};

G_DEFINE_TYPE(NolvaPageProducer, nolva_page_producer, G_TYPE_OBJECT)

namespace {

enum { PROP_0, PROP_HTML_DOC, N_PROPS };
GParamSpec* properties[N_PROPS];

// The old string is freed before a fresh copy is stored, so setting the property again leaks
// nothing. Setting it to null leaves html_doc null, which LinesOf treats as having no template.
void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = NOLVA_PAGE_PRODUCER(object);
  if (id == PROP_HTML_DOC) {
    g_free(self->html_doc);
    self->html_doc = g_value_dup_string(value);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = NOLVA_PAGE_PRODUCER(object);
  if (id == PROP_HTML_DOC) {
    g_value_set_string(value, self->html_doc);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void Finalize(GObject* object) {
  g_free(NOLVA_PAGE_PRODUCER(object)->html_doc);
  G_OBJECT_CLASS(nolva_page_producer_parent_class)->finalize(object);
}

}  // namespace

static void nolva_page_producer_class_init(NolvaPageProducerClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = SetProperty;
  object_class->get_property = GetProperty;
  object_class->finalize = Finalize;
  properties[PROP_HTML_DOC] = g_param_spec_string(
      "html-doc", "HTML document", "Resource path of the page template", nullptr,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, properties);
}

static void nolva_page_producer_init(NolvaPageProducer* self) {
  self->html_doc = nullptr;
}

namespace nolva::page {

void RegisterResources() {
  // call_once lets concurrent first calls register only once, and later calls do nothing.
  static std::once_flag once;
  std::call_once(once, [] { nolva_register_resource(); });
}

Lines LoadTemplate(const std::string& resourcePath) {
  RegisterResources();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) bytes =
      g_resources_lookup_data(resourcePath.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  // The templates are compiled into the binary; a missing one is a build fault.
  if (bytes == nullptr) throw std::logic_error("missing template " + resourcePath);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The view spans exactly `size` bytes, so the content needs no terminating NUL.
  return SplitLines(std::string_view(data, size));
}

Lines LinesOf(NolvaPageProducer* producer) {
  // An unset property gives empty lines rather than a lookup of an empty path.
  if (producer->html_doc == nullptr) return {};
  return LoadTemplate(producer->html_doc);
}

}  // namespace nolva::page
