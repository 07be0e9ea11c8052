// HtmlView: a rich-text view of an HTML text with a style-sheet line, drawn
// at the node's width, with its document height and a vertical offset.
//
// The text is outside input (catalogue descriptions) or the program's own
// licence: it is laid out by Qt's rich-text engine, which runs no scripts,
// and every resource it asks for (images, style sheets) is answered with
// nothing, so a text never makes the program load a file or an address.
#pragma once

#include <QString>
#include <QTextDocument>
#include <memory>

#include "core/types.h"
#include "platform/gui/control.h"

namespace nelvo::setup {

namespace gui = platform::gui;

class HtmlView : public gui::Control {
 public:
  explicit HtmlView(gui::Object* owner = nullptr);
  ~HtmlView() override;

  void SetStyleSheet(const QString& css);
  void SetHtml(const WideString& html);
  // The laid-out height of the document at the node's width.
  float DocumentHeight() const;
  float VerticalOffset() const { return m_offset; }
  void SetVerticalOffset(float offset);
  // Makes the node as high as its document.
  void Recalculate();
  const QTextDocument& Document() const { return *m_doc; }
  void paint(QPainter& painter) override;

 protected:
  void resized() override;

 private:
  std::unique_ptr<QTextDocument> m_doc;
  float m_offset = 0;
};

}  // namespace nelvo::setup
