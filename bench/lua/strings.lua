-- String work (same work as strings.vorlan); utf8.len counts characters as
-- string_len does.
local function main(n)
  local buffer = ""
  local size = 0
  local hits = 0
  local chars = 0
  local i = 0
  while i < n do
    local part = "item-" .. tostring(i % 97) .. ";"
    if string.find(part, "7", 1, true) then
      hits = hits + 1
    end
    buffer = buffer .. part
    size = size + utf8.len(part)
    if size > 1000 then
      chars = chars + utf8.len(buffer)
      buffer = ""
      size = 0
    end
    i = i + 1
  end
  return hits * 1000000 + chars + utf8.len(buffer)
end
return main
