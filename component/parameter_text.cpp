/*
 * Manages the parameter text that fills an instance's slots. Numeric items are stored in place,
 * while other items are copied to the heap and owned by the slot until releaseParameterTexts frees
 * them. That release also clears the host-evaluation mask, so no slot stays marked once its text
 * is gone.
 */
#include <cstdlib>
#include <cstring>

#include "component/description_table.h"
#include "component/number_parser.h"
#include "component/parameters.h"
#include "abi/host_callbacks.h"

namespace quorvel {

void resetParameter(InstanceBlock& block, Param p) {
  ParameterSlot& slot = block.slot(p);
  slot.value = kParameters[static_cast<std::size_t>(p)].defaultValue;
  slot.sourceText = nullptr;
  slot.hostRef1 = 0;
  slot.hostRef2 = 0;
}

void parseParameterText(InstanceBlock& block, char* text) {
  // Marks every slot numeric first, so slots without an item keep their current value.
  for (ParameterSlot& slot : block.params) slot.isNumeric = 1;
  if (text == nullptr) return;

  int position = 0;
  char* item = text;
  for (;;) {
    // Items are always split at commas, so "1,5" fills two slots, even though ParseNumber alone
    // would read ',' as a decimal mark.
    char* end = std::strchr(item, ',');
    const bool last = end == nullptr;
    if (last)
      end = item + std::strlen(item);
    else
      *end = '\0';

    // Empty items still advance the position, so "1,,3" sets slots 0 and 2.
    if (end != item && position < kParameterCount) {
      ParameterSlot& slot = block.params[position];
      const Param p = static_cast<Param>(position);
      const ParsedNumber number = ParseNumber(item);
      if (number.valid) {
        slot.isNumeric = 1;
        slot.value = clampParameter(p, number.value);
      } else {
        const std::size_t length = static_cast<std::size_t>(end - item);
        auto* copy = static_cast<char*>(std::malloc(length + 1));
        if (copy == nullptr) {
          reportText(SeverityError, "Quorvel: Cannot allocate memory !\n Please check the UDC !");
          // When allocation fails, the slot stays numeric and keeps its previous value.
          slot.isNumeric = 1;
        } else {
          std::memcpy(copy, item, length + 1);
          slot.isNumeric = 0;
          slot.sourceText = copy;
        }
      }
    }
    // Counting continues past the table so that surplus items can trigger the warning below.
    ++position;
    if (last) break;
    item = end + 1;
  }
  if (position > kParameterCount) reportText(SeverityWarning, "Quorvel: Too many parameters in model definition!");
}

void releaseParameterTexts(InstanceBlock& block) {
  block.hostEvaluatedSlots = 0;
  for (ParameterSlot& slot : block.params) {
    if (slot.sourceText != nullptr) {
      std::free(slot.sourceText);
      slot.sourceText = nullptr;
    }
  }
}

}  // namespace quorvel
