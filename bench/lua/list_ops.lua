-- List building and indexing (same work as list_ops.vorlan).
local function main(n, passes)
  local xs = {}
  local i = 0
  while i < n do
    xs[#xs + 1] = i * 3 + 1
    i = i + 1
  end
  local sum = 0
  local p = 0
  while p < passes do
    local j = 0
    while j < #xs do
      sum = sum + xs[j + 1]
      j = j + 1
    end
    p = p + 1
  end
  return sum
end
return main
