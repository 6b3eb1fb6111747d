-- Whole-process run (same work as process.vorlan); prints the result as one
-- JSON line, as `vorlan-app call` does.
local function line_total(line)
  return line.quantity * line.cents
end

local function main(count)
  local lines = {}
  local i = 0
  while i < count do
    lines[#lines + 1] = { sku = "sku-" .. tostring(i), quantity = i % 4 + 1, cents = 250 + i }
    i = i + 1
  end
  local total = 0
  local j = 0
  while j < #lines do
    total = total + line_total(lines[j + 1])
    j = j + 1
  end
  return total
end

local count = tonumber(arg[1] or "20")
io.write('{"ok":true,"profile":"application-0.2","result":"' .. tostring(main(count)) .. '"}\n')
